# The applications behind sites that forward requests: real servers of Python, uWSGI and Node, found from
# the address in nginx's configuration to the directory that they run in.
use strict;
use warnings;
use FindBin;
use lib $FindBin::Bin, map {"$FindBin::Bin/../../agents/$_"} qw(shared linux);
use Agent::Process qw(run start finish);
use Dumped;
use File::Basename qw(dirname);
use File::Path qw(mkpath);
use Imitated qw(imitated write_file);
use LocalServer qw(free_port);
use IO::Socket::INET;
use IO::Socket::UNIX;
use Linux::Tree;
use Test::More;
use Independent;
use Time::HiRes ();

my ($ALICE, $EVE, $WEB) = (31001, 31003, 33);

# The world is this test's own: see private-world.
sub put {
    my ($path, $text, $owner) = @_;
    write_file($path, $text);
    chown $owner, $owner, dirname($path), $path or die "$path: $!\n" if defined $owner;
    return;
}

sub mounted {
    my ($directory) = @_;
    mkpath($directory);
    my $result = run(['mount', '-t', 'tmpfs', '-o', 'mode=755', 'own', $directory]);
    die $result->{err} if $result->{status};
    return;
}

my @running;
END {
    local $?;
    for (@running) {
        kill 'KILL', -$_->{pid};
        finish($_);
    }
}

# Starts a program as an account in a directory and waits until it answers.
sub serve {
    my ($account, $directory, $answers, @argv) = @_;
    my $server = start(['setpriv', "--reuid=$account", "--regid=$account", '--clear-groups',
        'env', '-i', '-C', $directory, 'PATH=/usr/bin:/bin', 'SECRET_KEY=hidden word', @argv], group => 1);
    push @running, $server;
    my $deadline = Time::HiRes::time() + 60;
    while (Time::HiRes::time() < $deadline) {
        return $server if $answers->();
        Time::HiRes::sleep(0.05);
    }
    kill 'KILL', -$server->{pid};
    die "@argv does not answer: " . join '', readline $server->{err};
}

sub at_port {
    my ($port) = @_;
    return sub { IO::Socket::INET->new(PeerAddr => '127.0.0.1', PeerPort => $port) };
}

# What the kernel of a host with systemd reports of a process.
sub in_group {
    my ($server, $group) = @_;
    put("/mnt/groups/$server->{pid}", "0::$group\n");
    my $result = run(['mount', '--bind', "/mnt/groups/$server->{pid}", "/proc/$server->{pid}/cgroup"]);
    die $result->{err} if $result->{status};
    return;
}

sub own_directories {
    mounted($_) for qw(/srv /home /opt);
    unlink "/etc/$_" for qw(nginx apache2 systemd supervisor uwsgi php cron.d crontab aliases);
    open my $accounts, '>>', '/etc/passwd' or die $!;
    print $accounts "alice:x:$ALICE:${ALICE}::/home/alice:/bin/sh\neve:x:$EVE:${EVE}::/home/eve:/bin/sh\n";
    close $accounts or die $!;
    return;
}

my %port = map { $_ => free_port() } qw(node uwsgi squat thief down lost box);
my %SITE = (
    'flask.test' => 'proxy_pass http://unix:/run/flask/flask.sock:/;',
        'node.test' => "proxy_pass http://localhost:$port{node};",
    'django.test' => "include uwsgi_params; uwsgi_pass 127.0.0.1:$port{uwsgi};",
    'squat.test' => "proxy_pass http://127.0.0.1:$port{squat};",
    'thief.test' => "proxy_pass http://127.0.0.1:$port{thief};",
    'down.test' => "proxy_pass http://127.0.0.1:$port{down};",
    'lost.test' => "proxy_pass http://127.0.0.1:$port{lost};",
    'away.test' => 'proxy_pass http://192.0.2.7:80;', 'box.test' => "proxy_pass http://127.0.0.1:$port{box};",
);

sub lay_out_sites {
    put('/etc/nginx/nginx.conf', "http { include /etc/nginx/sites/*; }\n");
    put('/etc/nginx/uwsgi_params', "uwsgi_param QUERY_STRING \$query_string;\n");
    put("/etc/nginx/sites/$_", "server { listen 80; server_name $_; location / { $SITE{$_} } }\n")
        for keys %SITE;
    return;
}

# A Python application of an account, run by gunicorn in a unit of root's.
sub serve_flask {
    put('/home/alice/notes', 'private', $ALICE);
    put('/home/alice/flask/wsgi.py', <<'END', $ALICE);
from flask import Flask
app = Flask(__name__)
END
    put('/home/alice/flask/data/app.db', 'rows', $ALICE);
    put('/etc/flask.env', "DATABASE_URL=postgresql://u:hidden\@localhost/x\n");
    put('/etc/systemd/system/flask.service', "[Service]\nUser=alice\nWorkingDirectory=/home/alice/flask\n"
        . "EnvironmentFile=/etc/flask.env\n"
            . "ExecStart=/usr/bin/gunicorn --bind unix:/run/flask/flask.sock wsgi:app\n");
    put('/etc/systemd/system/flask.service.d/more.conf', "[Service]\nRestart=always\n");
    mkpath('/run/flask');
    chown $ALICE, $ALICE, '/run/flask' or die $!;
    my $flask = serve($ALICE, '/home/alice/flask',
        sub { IO::Socket::UNIX->new(Peer => '/run/flask/flask.sock') },
        '/usr/bin/gunicorn', '--env', 'TOKEN=hidden word', '--worker-tmp-dir', '/run/flask', '--bind',
        'unix:/run/flask/flask.sock', 'wsgi:app');
    in_group($flask, '/system.slice/flask.service');
    return;
}

# One of uWSGI, and one of Node that supervisor has started; both belong to root and run as a service.
sub serve_uwsgi_and_node {
    put('/srv/django/manage.py', '#!');
    put('/srv/django/project/wsgi.py',
        "def application(env, start):\n    start('200 OK', [])\n    return [b'x']\n");
    put('/etc/uwsgi/apps-enabled/django.ini', "[uwsgi]\nplugin = python3\nchdir = /srv/django\n"
        . "wsgi-file = project/wsgi.py\nsocket = 127.0.0.1:$port{uwsgi}\nmaster = true\nprocesses = 2\n");
    in_group(serve($WEB, '/', at_port($port{uwsgi}), '/usr/bin/uwsgi', '--ini',
        '/etc/uwsgi/apps-enabled/django.ini'),
        '/system.slice/uwsgi.service');
    put('/srv/node/server.js',
        "require('http').createServer((q, a) => a.end('x')).listen($port{node}, '127.0.0.1');\n");
    put('/srv/node/package.json', '{}');
    put('/srv/node/node_modules/left/index.js', 'x');
    put('/etc/supervisor/conf.d/node.conf',
        "[program:node]\ndirectory=/srv/node\ncommand=/usr/bin/node server.js\nuser=www-data\n");
    in_group(serve($WEB, '/srv/node', at_port($port{node}), 'node', 'server.js'),
        '/system.slice/supervisor.service');
    return;
}

# An account that listens where no one else does, in its own directory and in that of another.
sub serve_as_other_accounts {
    my $HELD = 'import socket,sys,time; s=socket.socket(); s.bind(("127.0.0.1",int(sys.argv[1])));'
        . ' s.listen(5); time.sleep(600)';
    put('/home/eve/fake/app.py', 'x', $EVE);
    put('/srv/secret/keys', 'of root');
    serve($EVE, '/home/eve/fake', at_port($port{squat}), 'python3', '-c', $HELD, $port{squat});
    serve($EVE, '/srv/secret', at_port($port{thief}), 'python3', '-c', $HELD, $port{thief},
        '/srv/secret/keys', '/home/alice/flask/wsgi.py');
    in_group(serve(0, '/', at_port($port{box}), 'python3', '-c', $HELD, $port{box}),
        '/system.slice/docker-0123.scope');
    return;
}

# One that is down.
sub lay_out_one_that_is_down {
    put('/srv/down/Gemfile', 'x');
    put('/etc/systemd/system/down.service', "[Service]\nUser=alice\nWorkingDirectory=/srv/down\n"
        . "ExecStart=/srv/down/bin/server --port $port{down} --password hidden\n");
    return;
}

my $everything = once(sub {
    own_directories();
    lay_out_sites();
    serve_flask();
    serve_uwsgi_and_node();
    serve_as_other_accounts();
    lay_out_one_that_is_down();
    return Dumped->new(Linux::Tree->new, '', '--dump-all');
});

# No web server runs here that could be asked for pages.
sub troubles {
    return [grep { !/\Ainfo: Was not asked for its pages/ } @{ $everything->()->problems_of($_[0]) }];
}

# Of the dump of everything: see Dumped.
sub members_below { return $everything->()->members_below(@_) }

sub service {
    my ($site, $attribute) = @_;
    return $everything->()->found(qq(string(//domain[\@name="$site"]/site/service/\@$attribute)));
}

test 'A description is valid and has no argument or variable of a process' => sub {
    my $dump = $everything->();
    is $dump->errors, '', 'the description is valid';
    unlike $dump->document, qr/hidden/, 'no argument and no variable of a process is in it';
};

test 'An application of gunicorn at a socket is packed with its unit' => sub {
    my $dump = $everything->();
    is_deeply [grep { !/__pycache__/ } @{ members_below('flask.test', '/home/alice') }],
        [qw(flask/data/app.db flask/wsgi.py)],
        'all files of the application are packed';
    is_deeply members_below('flask.test', '/etc'), [qw(flask.env nginx/sites/flask.test
        systemd/system/flask.service
        systemd/system/flask.service.d/more.conf)],
        'the unit of the application and its file of variables are packed';
    is_deeply [map { service('flask.test', $_) } qw(unit file account directory address)],
        [qw(flask.service /etc/systemd/system/flask.service alice /home/alice/flask
            http://unix:/run/flask/flask.sock:/)],
        'unit, file, account, directory and address of the service are described';
    like service('flask.test', 'version'), qr/\Apython 3\.\d+/, 'the version of Python is described';
    is $dump->found('string(//domain[@name="flask.test"]/site/@owner)'), 'alice',
        'the account of the application owns the site';
    is_deeply troubles('flask.test'), [], 'no problem is named';
};

test 'An application of uWSGI at a port is packed with the file that starts it' => sub {
    my $dump = $everything->();
    is_deeply members_below('django.test', '/srv'), [qw(django/manage.py django/project/wsgi.py)],
        'all files of the application are packed';
    is_deeply members_below('django.test', '/etc'), [qw(nginx/sites/django.test nginx/uwsgi_params
        uwsgi/apps-enabled/django.ini)],
        'the file that starts the application is packed';
    is $dump->found('string(//domain[@name="django.test"]/site/application/@kind)'), 'Django',
        'the application is described as Django';
    is_deeply troubles('django.test'), [], 'no problem is named';
};

test 'An application of Node at a port is packed with its settings in supervisor' => sub {
    is_deeply members_below('node.test', '/srv'), [qw(node/node_modules/left/index.js node/package.json
        node/server.js)],
        'all files of the application are packed';
    is_deeply members_below('node.test', '/etc'), [qw(nginx/sites/node.test supervisor/conf.d/node.conf)],
        'the file of supervisor that starts the application is packed';
    is_deeply troubles('node.test'), [], 'no problem is named';
};

test 'What an account runs in its own directory is packed and does not make it the owner' => sub {
    my $dump = $everything->();
    is_deeply members_below('squat.test', '/home/eve'), ['fake/app.py'],
        'files that an account runs in its own directory are packed';
    like $dump->problems_of('squat.test')->[0],
        qr/\Awarning: .* where a process of eve answers that nothing of root's has started/,
        "a process that nothing of root's has started is a warning";
    is $dump->found('string(//domain[@name="squat.test"]/site/@owner)'), 'root',
        'an account is not the owner of a site because it runs a process for it';
};

test 'A directory of others is not packed because an account runs there or names it' => sub {
    my $dump = $everything->();
    is_deeply members_below('thief.test', '/srv'), [],
        'a directory of others is not packed because an account runs there';
    is_deeply [grep {/alice/} @{ $dump->members('thief.test') }], [],
        'files of others are not packed because a process of an account names them';
    like $dump->problems_of('thief.test')->[0],
        qr/\Aerror: .* a process of eve answers whose application was not found/,
        'an application that was not found is an error';
};

test 'An application that is down is found by its unit' => sub {
    my $dump = $everything->();
    is_deeply members_below('down.test', '/srv'), ['down/Gemfile'],
        'the files of an application that is down are packed';
    like $dump->problems_of('down.test')->[0], qr/\Awarning: .* nothing listens now; \/srv\/down is packed/,
        'an address at which nothing listens is a warning';
    is service('down.test', 'unit'), 'down.service', 'the unit that names the address is described';
};

test 'An application that is not on this host or not known is an error' => sub {
    my $dump = $everything->();
    like $dump->problems_of('lost.test')->[0],
        qr/\Aerror: .* nothing listens, .*: start what shall answer there and dump again/,
        'an address that nothing listens at and no unit names is an error';
    like $dump->problems_of('away.test')->[0], qr{\Aerror: .*//192\.0\.2\.7:80, which is another host},
        'an application on another host is an error';
    like $dump->problems_of('box.test')->[0], qr/\Aerror: .* a container answers: .*export/,
        'an application in a container is an error';
};

test 'A domain comes with its application' => sub {
    $everything->();
    my $only = Dumped->new(Linux::Tree->new, 'node.test', '--dump-domains=-');
    is_deeply [grep {m{/srv/}} @{ $only->members('node.test') }],
        [map {"./srv/node/$_"} qw(node_modules/left/index.js package.json server.js)],
        'the application is packed when only its domain is dumped';
};

test 'A program that the web server runs leads to its application' => sub {
    my ($tree) = imitated(
        'etc/passwd' => "root:x:0:0:root:/root:/bin/sh\nalice:x:$ALICE:${ALICE}::/home/alice:/bin/sh\n",
        'etc/apache2/apache2.conf' =>
            "ServerRoot /etc/apache2\nDocumentRoot /var/www/html\nListen 80\n<VirtualHost *:80>\n"
            . "ServerName wsgi.test\nWSGIDaemonProcess d python-home=/srv/wiki/venv user=alice\n"
            . "WSGIScriptAlias / /srv/wiki/wiki/wsgi.py\n</VirtualHost>\n",
        'var/www/html/index.html' => 'not of it', 'srv/wiki/manage.py' => 'x', 'srv/wiki/wiki/wsgi.py' => 'x',
        'srv/wiki/venv/pyvenv.cfg' => 'x', 'srv/wiki/media/photo' => 'x',
    );
    my $dump = Dumped->new($tree, 'wsgi.test', '--dump-domains=-');
    is_deeply $dump->members_below('wsgi.test', '/srv'),
        [map {"wiki/$_"} qw(manage.py media/photo venv/pyvenv.cfg wiki/wsgi.py)],
        'a program of WSGIScriptAlias leads to its application';
    is_deeply $dump->members_below('wsgi.test', '/var'), [],
        'the document root of the main server is not packed with the application';
};

run_tests;
