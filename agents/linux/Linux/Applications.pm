# Finds the databases that the settings of well-known web applications name. The
# files are read as text and never run; what only running them would tell is not
# known. A file counts only where its site could not have borrowed it from others.
package Linux::Applications;

use strict;
use warnings;
use Errno qw(EFBIG);
use Fcntl qw(S_IWGRP S_IWOTH);
use Linux::PhpText;

my $MOST_DIRECTORIES = 200;
# Of one file, and of all those of a site.
my $MOST_BYTES = 256 * 1024;
my $MOST_BYTES_OF_SITE = 1024 * 1024;

# Document roots that an application's other files lie beside.
my $PUBLIC = qr/\A(?:public|public_html|web|webroot|www|wwwroot|pub|html|htdocs|httpdocs|docroot)\z/;

# name, files (patterns below the directory of the application) and where these have the
# settings: the keys, below `under` ("*" is any one key), or `url` for all in one. A file that names
# the beginning of `by_host` reads further settings there, those of the host that is asked for.
# Without `kind` or a `driver` it is MySQL.
my @APPLICATIONS = (
    { name => 'WordPress', files => ['wp-config.php'], database => 'DB_NAME', user => 'DB_USER',
        password => 'DB_PASSWORD', host => 'DB_HOST', prefix => 'table_prefix',
        by_host => '/etc/wordpress/config-%s.php' },
    { name => 'Joomla', files => ['configuration.php'], database => 'db', user => 'user',
        password => 'password', host => 'host', driver => 'dbtype', prefix => 'dbprefix' },
    { name => 'Drupal', files => ['sites/*/settings.php', 'sites/*/settings.local.php'],
        under => 'databases.*.*', database => 'database', user => 'username', password => 'password',
        host => 'host', port => 'port', driver => 'driver', prefix => 'prefix' },
    { name => 'Drupal', files => ['sites/*/settings.php'], url => 'db_url' },
    { name => 'Magento', files => ['app/etc/env.php'], under => 'db.connection.*', database => 'dbname',
        user => 'username', password => 'password', host => 'host' },
    { name => 'Magento', files => ['app/etc/local.xml'], database => 'dbname', user => 'username',
        password => 'password', host => 'host' },
    { name => 'PrestaShop', files => ['config/settings.inc.php'], database => '_DB_NAME_',
        user => '_DB_USER_', password => '_DB_PASSWD_', host => '_DB_SERVER_', prefix => '_DB_PREFIX_' },
    { name => 'PrestaShop', files => ['app/config/parameters.php'], under => 'parameters',
        database => 'database_name', user => 'database_user', password => 'database_password',
        host => 'database_host', port => 'database_port', prefix => 'database_prefix' },
    { name => 'Symfony', files => ['app/config/parameters.yml'], database => 'database_name',
        user => 'database_user', password => 'database_password', host => 'database_host',
        port => 'database_port', driver => 'database_driver' },
    { name => 'phpBB', files => ['config.php'], needs => 'dbms', database => 'dbname', user => 'dbuser',
        password => 'dbpasswd', host => 'dbhost', port => 'dbport', driver => 'dbms',
        prefix => 'table_prefix' },
    { name => 'MediaWiki', files => ['LocalSettings.php'], database => 'wgDBname', user => 'wgDBuser',
        password => 'wgDBpassword', host => 'wgDBserver', port => 'wgDBport', driver => 'wgDBtype',
        prefix => 'wgDBprefix' },
    { name => 'Nextcloud', files => ['config/config.php'], under => 'CONFIG', database => 'dbname',
        user => 'dbuser', password => 'dbpassword', host => 'dbhost', driver => 'dbtype',
        prefix => 'dbtableprefix' },
    { name => 'Moodle', files => ['config.php'], under => 'CFG', database => 'dbname', user => 'dbuser',
        password => 'dbpass', host => 'dbhost', driver => 'dbtype', prefix => 'prefix' },
    { name => 'TYPO3', files => ['typo3conf/LocalConfiguration.php', 'config/system/settings.php'],
        under => 'DB.Connections.*', database => 'dbname', user => 'user', password => 'password',
        host => 'host', port => 'port', driver => 'driver' },
    { name => 'TYPO3', files => ['typo3conf/LocalConfiguration.php'], under => 'DB', database => 'database',
        user => 'username', password => 'password', host => 'host', port => 'port' },
    { name => 'OpenCart', files => ['config.php'], database => 'DB_DATABASE', user => 'DB_USERNAME',
        password => 'DB_PASSWORD', host => 'DB_HOSTNAME', port => 'DB_PORT', driver => 'DB_DRIVER',
        prefix => 'DB_PREFIX' },
    { name => 'Matomo', files => ['config/config.ini.php'], under => 'database', database => 'dbname',
        user => 'username', password => 'password', host => 'host', port => 'port', driver => 'adapter',
        prefix => 'tables_prefix' },
    { name => 'Roundcube', files => ['config/config.inc.php'], under => 'config', url => 'db_dsnw' },
    { name => 'SMF', files => ['Settings.php'], database => 'db_name', user => 'db_user',
        password => 'db_passwd', host => 'db_server', driver => 'db_type', prefix => 'db_prefix' },
    { name => 'vBulletin', files => ['includes/config.php', 'core/includes/config.php'], under => 'config',
        database => 'Database.dbname', user => 'MasterServer.username', password => 'MasterServer.password',
        host => 'MasterServer.servername', port => 'MasterServer.port' },
    { name => 'Dolibarr', files => ['conf/conf.php', 'htdocs/conf/conf.php'],
        database => 'dolibarr_main_db_name', user => 'dolibarr_main_db_user',
        password => 'dolibarr_main_db_pass', host => 'dolibarr_main_db_host',
        port => 'dolibarr_main_db_port', driver => 'dolibarr_main_db_type' },
    { name => 'SuiteCRM', files => ['config.php'], under => 'sugar_config.dbconfig', database => 'db_name',
        user => 'db_user_name', password => 'db_password', host => 'db_host_name', port => 'db_port',
        driver => 'db_type' },
    { name => 'Concrete CMS', files => ['application/config/database.php'], under => 'connections.*',
        database => 'database', user => 'username', password => 'password', host => 'server',
        driver => 'driver' },
    { name => 'CodeIgniter', files => ['application/config/database.php'], under => 'db.*',
        database => 'database', user => 'username', password => 'password', host => 'hostname',
        port => 'port', driver => 'dbdriver' },
    { name => 'CakePHP', files => ['config/app_local.php', 'config/app.php'],
        under => 'Datasources.default', database => 'database', user => 'username', password => 'password',
        host => 'host', port => 'port' },
    { name => 'Laravel', files => ['.env'], database => 'DB_DATABASE', user => 'DB_USERNAME',
        password => 'DB_PASSWORD', host => 'DB_HOST', port => 'DB_PORT', driver => 'DB_CONNECTION' },
    { name => 'Craft CMS', files => ['.env'], database => 'CRAFT_DB_DATABASE', user => 'CRAFT_DB_USER',
        password => 'CRAFT_DB_PASSWORD', host => 'CRAFT_DB_SERVER', port => 'CRAFT_DB_PORT',
        driver => 'CRAFT_DB_DRIVER' },
    { name => 'Symfony', files => ['.env.local', '.env'], url => 'DATABASE_URL' },
);

# What scripts of Debian's packages have asked for: a file of the system, not of a site.
my %OF_PACKAGE = (name => 'dbconfig-common', database => 'dbc_dbname', user => 'dbc_dbuser',
    password => 'dbc_dbpass', host => 'dbc_dbserver', port => 'dbc_dbport', driver => 'dbc_dbtype');

# driver://user:password@host:port/database?more
my $URL = qr{\A([\w+]+)://(?:([^:\@/]*)(?::([^\@/]*))?\@)?([^:/?]*)(?::([0-9]+))?/([^?]+)};

# Which applications have a file that begins with a name in their directory.
my %BY_FIRST_PART;
for my $application (@APPLICATIONS) {
    for my $file (@{ $application->{files} }) {
        push @{ $BY_FIRST_PART{ (split m{/}, $file)[0] } }, [$application, $file];
    }
}

my %READERS = (
    php   => \&Linux::PhpText::settings,
    'ini.php' => \&ini_settings,
    xml   => \&xml_settings,
    yml   => \&yaml_settings,
    env   => \&variables,
    'env.local' => \&variables,
    conf  => \&variables,
);

sub new {
    my ($class, %options) = @_;
    return bless {%options, read => {}}, $class;
}

# The settings of one site: [{ application, file, site, owner, kind, name, user,
# password, host, port, prefix }]. The password is for a check; keep it nowhere.
sub settings {
    my ($self, $site) = @_;
    my (@found, %seen);
    @$self{qw(read bytes)} = ({}, 0);
    for my $directory ($self->directories($site)) {
        my %parts = map { $_ => 1 } $self->{tree}->list($directory);
        for my $case (map { @{ $BY_FIRST_PART{$_} } } grep { $parts{$_} } sort keys %BY_FIRST_PART) {
            my ($application, $pattern) = @$case;
            my $path = "$directory/$pattern";
            for my $file ($pattern =~ /\*/ ? $self->{tree}->glob($path) : $path) {
                push @found, grep { !$seen{"$file\0$_->{kind}\0$_->{name}"}++ }
                    $self->settings_of($application, $site, $directory, $file);
            }
        }
    }
    for my $file (@{ $site->{settings_files} || [] }) {
        my $values = $self->values_in($site, $file) or next;
        push @found, grep { !$seen{"$_->{kind}\0$_->{name}"}++ } records(\%OF_PACKAGE, $values, $site, $file);
    }
    return @found;
}

# Where applications of a site may be: in its roots, one directory below and, where only
# a part of the application is public, above.
sub directories {
    my ($self, $site) = @_;
    my $tree = $self->{tree};
    my (@directories, %seen);
    for my $root (grep { defined && $tree->is_dir($_) } $site->{root}, @{ $site->{roots} || [] }) {
        my ($above, $last) = $root =~ m{\A(.*)/([^/]+)/*\z};
        next if !defined $last;
        my $here = $tree->path($root);
        my @below = grep { lstat "$here/$_" and -d _ } $tree->list($root);
        @below = @below[0 .. $MOST_DIRECTORIES - 1] if @below > $MOST_DIRECTORIES;
        push @directories, $root, (length $above && $self->is_inner($root, $last) ? $above : ()),
            map {"$root/$_"} @below;
    }
    return grep { !$seen{$_}++ } @directories;
}

# Whether the application may begin above its root.
sub is_inner {
    my ($self, $root, $last) = @_;
    return 1 if $last =~ $PUBLIC;
    return $self->{tree}->exists("$root/wp-load.php") && !$self->{tree}->exists("$root/wp-config.php");
}

sub settings_of {
    my ($self, $application, $site, $directory, $file) = @_;
    my $values = $self->values_of($site, $directory, $file) or return;
    my @of_hosts = $self->files_of_hosts($application, $site, $file);
    return map { records($application, { %$values, %{ $self->values_in($site, $_) || {} } }, $site,
        $_) } @of_hosts
        if @of_hosts;
    return records($application, $values, $site, $file);
}

sub records {
    my ($application, $values, $site, $file) = @_;
    return if $application->{needs} && !exists $values->{ $application->{needs} };
    my @found = map { { application => $application->{name}, file => $file, site => $site->{name},
            owner => $site->{owner}, %$_ } }
        $application->{url} ? by_url($application, $values) : by_keys($application, $values);
    return grep { defined $_->{kind} } @found;
}

# Files of root's that a file of settings reads in its place, by the name that is asked for: that of the
# host, of the domain it is in, or one for all others.
sub files_of_hosts {
    my ($self, $application, $site, $file) = @_;
    my $pattern = $application->{by_host} or return;
    my ($beginning) = split /%s/, $pattern;
    my $text = $self->{tree}->read_file($file, $MOST_BYTES);
    return if !defined $text || index($text, $beginning) < 0;
    my %files;
    for my $name (map {lc} @{ $site->{names} || [] }) {
        (my $domain = $name) =~ s/\A[^.]*\.//;
        my ($first) = grep { $self->{tree}->is_file($_) } map { sprintf $pattern, $_ } $name, $domain,
            'default';
        $files{$first} = 1 if defined $first && $self->is_of_root($first);
    }
    return sort keys %files;
}

# All settings of a file of a site by their keys, or undef.
sub values_of {
    my ($self, $site, $directory, $file) = @_;
    return if !$self->{tree}->is_file($file) || !$self->is_own($site, $directory, $file);
    return $self->values_in($site, $file);
}

# Read once for all who ask of a site.
sub values_in {
    my ($self, $site, $file) = @_;
    my $tree = $self->{tree};
    my $real = $tree->real($file);
    return $self->{read}{$real} if exists $self->{read}{$real};
    my $text = $tree->read_file($file, $MOST_BYTES);
    $self->{bytes} += defined $text ? length $text : 0;
    if ($self->{bytes} > $MOST_BYTES_OF_SITE) {
        $text = undef;
        $! = EFBIG;
    }
    if (!defined $text) {
        $self->{problems}->add(severity => 'warning', object => $site->{name},
            text => "The databases that $file names are not known: $!");
        return $self->{read}{$real} = undef;
    }
    my ($ending) = $file =~ m{[^/]*?\.([^/]+)\z};
    $ending = 'php' if !defined $ending || !$READERS{$ending};
    return $self->{read}{$real} = $READERS{$ending}->($text);
}

# A link could lead to the settings of another account, and claim their databases. Root's does not.
sub is_own {
    my ($self, $site, $directory, $file) = @_;
    my $tree = $self->{tree};
    my ($real, $home) = map { $tree->real($_) } $file, $directory;
    my ($owner) = ($tree->stat($directory))[4];
    my ($links, $file_owner) = ($tree->stat($file))[3, 4];
    # So could a second name of the file itself.
    return 1 if $links == 1 && defined $home && index($real, $home eq '/' ? '/' : "$home/") == 0;
    return 1 if $self->is_linked_by_root($home, substr $file, length $directory);
    return defined $owner && $owner != 0 && $owner == $file_owner;
}

# True if all links on the way from a directory to a file are root's, in directories that only root may
# change.
sub is_linked_by_root {
    my ($self, $directory, $way) = @_;
    my $tree = $self->{tree};
    my ($file, @links) = reverse $tree->trail("$directory$way");
    return 0 if !@links || ($tree->stat($file))[3] != 1;
    return !grep {
        (my $above = $_) =~ s{/[^/]*\z}{};
        ($tree->lstat($_))[4] != 0 || !$self->is_of_root(length $above ? $above : '/');
    } @links;
}

# True for what only root may change.
sub is_of_root {
    my ($self, $path) = @_;
    my @stat = $self->{tree}->stat($path);
    return @stat && $stat[4] == 0 && !($stat[2] & (S_IWGRP | S_IWOTH));
}

sub by_keys {
    my ($application, $values) = @_;
    my $under = $application->{under};
    my %of = map { $_ => $application->{$_} } grep { defined $application->{$_} }
        qw(database user password host port driver prefix);
    my @above = !defined $under ? ('')
        : map {"$_."} $under =~ /\*/ ? matching($under, $of{database}, $values) : $under;
    return map { setting($_) } grep { defined $_->{database} && length $_->{database} } map {
        my $above = $_;
        +{ map { $_ => $values->{ $above . $of{$_} } } keys %of }
    } @above;
}

# What stands above the key of a database, where it may be anything at some places.
sub matching {
    my ($under, $key, $values) = @_;
    my $pattern = join '\.', map { $_ eq '*' ? '[^.]+' : quotemeta } split /\./, $under;
    return sort map { /\A($pattern)\.\Q$key\E\z/ ? $1 : () } keys %$values;
}

sub by_url {
    my ($application, $values) = @_;
    my $url = $values->{ join '.', grep { defined } @$application{qw(under url)} };
    return if !defined $url || $url !~ $URL;
    my %found = (driver => $1, user => $2, password => $3, host => $4, port => $5, database => $6);
    for (grep { defined } @found{qw(user password database)}) {
        s/%([0-9A-Fa-f]{2})/chr hex $1/ge;
    }
    return setting(\%found);
}

sub setting {
    my ($raw) = @_;
    my $host = defined $raw->{host} ? $raw->{host} : '';
    my $port = $raw->{port};
    $host =~ s/\Ap://;
    $port = $1 if $host =~ s/:([0-9]+)\z//;
    $host =~ s{\A[^/]*:(?=/)}{};
    return { kind => kind_of($raw->{driver}), name => $raw->{database}, host => $host,
        port => defined $port && $port =~ /\A[0-9]+\z/ && $port ? $port : undef,
        map { $_ => $raw->{$_} } qw(user password prefix) };
}

# undef for what is no server, as a database in a file.
sub kind_of {
    my ($driver) = @_;
    return 'mysql' if !defined $driver || $driver =~ /mysql|maria|\A\z/i;
    return $driver =~ /pgsql|postgres/i ? 'postgresql' : undef;
}

sub unquoted {
    my ($value) = @_;
    return $1 if $value =~ /\A'([^']*)'/;
    # Too long a text is none.
    no warnings 'regexp';
    if ($value =~ /\A"((?:[^"\\]|\\.)*)"/) {
        $value = $1;
        $value =~ s/\\(.)/$1/g;
        return $value;
    }
    $value =~ s/\s[#;].*//s;
    return without_end_blanks($value);
}

# Not by a pattern with blanks and the end in it: where many blanks come before
# something else, that takes time by the square of their number.
sub without_end_blanks { return $_[0] =~ /\A(.*\S)/s ? $1 : '' }

sub keyed {
    my ($text, $line) = @_;
    return { map { $_ =~ $line ? ($1 => unquoted($2)) : () } split /\r?\n/, $text };
}

# Names with a plain value, one a line, as in a shell.
sub variables {
    my ($text) = @_;
    return keyed($text, qr/\A\s*(?:export\s+)?(\w+)\s*=\s*(.*)\z/);
}

sub ini_settings {
    my ($text) = @_;
    my ($section, %values) = ('');
    for (split /\r?\n/, $text) {
        if (/\A\s*\[([^\]]+)\]/) { $section = "$1." }
        elsif (/\A\s*(\w+)\s*=\s*(.*)\z/) { $values{"$section$1"} = unquoted($2) }
    }
    return \%values;
}

sub xml_settings {
    my ($text) = @_;
    my %values;
    $text =~ s/<!--.*?-->//gs;
    while ($text =~ m{<(\w+)>\s*(?:<!\[CDATA\[(.*?)\]\]>\s*|([^<]*))</\1>}gs) {
        my ($key, $raw, $plain) = ($1, $2, $3);
        $values{$key} = defined $raw ? $raw : without_end_blanks($plain) if !exists $values{$key};
    }
    return \%values;
}

sub yaml_settings {
    my ($text) = @_;
    return keyed($text, qr/\A\s+(\w+):\s+(.*)\z/);
}

1;
