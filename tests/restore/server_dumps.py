"""Databases for a session: dumped by the agent's own code from private servers, or given as SQL."""
import gzip
import os
import subprocess

import source_databases
from lxml import etree

HERE = os.path.dirname(os.path.abspath(__file__))
SERVERS = {"mysql": source_databases.MariaDb, "postgresql": source_databases.PostgreSql}


class LocalPostgreSql(source_databases.PostgreSql):
    """PostgreSQL as Debian configures it: it also accepts logins by password at 127.0.0.1."""

    def _initialization(self):
        return super()._initialization() + ["--auth-host=scram-sha-256"]

    def _command(self):
        return super()._command() + ["-c", "listen_addresses=127.0.0.1"]


def server(kind, directory):
    """A server with its socket at the usual place, as a context manager."""
    source_databases.hide_installed()
    return LocalPostgreSql(directory) if kind == "postgresql" else source_databases.MariaDb(directory)


def dump_all(session, parent=None):
    """Dumps all databases of the running servers into the session; returns the elements by name."""
    directory = f"{session.directory}.sql"
    os.makedirs(directory, exist_ok=True)
    printed = subprocess.run(["perl", f"{HERE}/dump_databases.pl", directory], check=True, capture_output=True,
                             text=True)
    parent = parent if parent is not None else unassigned(session)
    found = {}
    for text in printed.stdout.split("\n</database>\n"):
        if not text.strip():
            continue
        element = etree.fromstring(text if text.rstrip().endswith("/>") else text + "</database>")
        with open(f"{directory}/{element.get('kind')}-{element.get('name')}.sql", "rb") as file:
            put(session, element, file.read())
        parent.append(element)
        found[element.get("name")] = element
    return found


def unassigned(session):
    """The element for databases that belong to no client."""
    element = session.tree.find("unassigned")
    return element if element is not None else session.add("<unassigned/>")


def put(session, element, sql):
    """Makes SQL the content of a database in the session."""
    for content in element.findall("content"):
        element.remove(content)
    name = "".join(letter if letter.isalnum() else "_" for letter in element.get("name"))
    session.add(session.content("database", f"content/databases/{element.get('kind')}-{name}.sql.gz",
                                gzip.compress(sql, 1)), element)


def sql_of(session, element):
    """The SQL of a database in the session."""
    with gzip.open(f"{session.directory}/archives/{element.find('content').get('file')}") as file:
        return file.read()


def as_shop(server, sql, database="shop"):
    """Runs SQL as the site's account, with its own password."""
    if server.ACCOUNT == "mysql":
        command = ["mariadb", "--no-defaults", f"--socket={server.socket}", "--skip-column-names", "--batch", "-ushop",
                   "-pright", database, "-e", sql]
    else:
        command = ["psql", "-X", "-A", "-t", f"postgresql://shop:right@127.0.0.1:{server.port}/{database}", "-c", sql]
    return subprocess.run(command, capture_output=True, text=True, check=False)
