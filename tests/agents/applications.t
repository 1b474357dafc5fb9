# The databases that settings of web applications name, read from their text alone.
use strict;
use warnings;
use FindBin;
use lib $FindBin::Bin, map {"$FindBin::Bin/../../agents/$_"} qw(shared linux);
use Agent::Problems;
use Imitated qw(write_file);
use POSIX ();
use Linux::Applications;
use Linux::PhpText;
use Linux::Tree;
use Test::More;
use Independent;

my $system = '/mnt/system';

sub put {
    my ($path, $text) = @_;
    return write_file("$system$path", $text);
}

my $problems = Agent::Problems->new;

sub settings_of {
    my ($root, %more) = @_;
    my $applications = Linux::Applications->new(tree => Linux::Tree->new(root => $system),
        problems => $problems);
    return $applications->settings({ name => 'a.test', owner => 'alice', root => $root, roots => [$root],
        %more });
}

sub text_of {
    return join ' ', map { defined $_ ? $_
        : '-' } @{ $_[0] }{qw(application kind name user password host port prefix)};
}

# --- PHP as text -----------------------------------------------------------------

test 'Plain values of PHP are read as text' => sub {
    is_deeply Linux::PhpText::settings(<<'END'), {
it's HTML before <?php
/* define('A', 'no'); */ # define('A', 'no');
// $a = 'no';
define('A', 'it\'s \\ \n'); define ( "B" , "tab\tand\x41\101\$x" );
DEFINE('C', 5);
define('D', getenv('D'));
define('E', "with $variable");
define('F', 'one' . 'two');
define($name, 'no');
const G = 'g';
$h = 'h';
$i['j']["k"] = 'l';
$m->n->o = 'p';
$q[$r] = 'no';
class S { public $t = 't'; private static $u = "u"; const V = 'v'; function w($x = 'x') { return 'y'; } }
$z = array('a' => 'b', 'c' => array('d', 'e' => ['f' => 'g', 'h' => $i, 'j' => call('k', ['l' => 'm']),
    'n' => 'o',]), 'p' => 7, 'q' => 'r' . 's', 't' => true);
$doc = <<<EOT
define('A', 'no');
EOT;
$after = 'doc';
if ($x == 'y') { $kept = 'either'; } else { $kept = 'way'; }
return ['back' => ['again' => 'yes']];
END
        A => "it's \\ \\n", B => "tab\tandAA\$x", C => 5, G => 'g', h => 'h', 'i.j.k' => 'l', 'm.n.o' => 'p',
        t => 't', u => 'u', V => 'v', x => 'x', '' => 'y', 'z.a' => 'b', 'z.c.0' => 'd', 'z.c.e.f' => 'g',
        'z.c.e.n' => 'o', 'z.p' => 7, after => 'doc', kept => 'way', 'back.again' => 'yes',
    }, 'plain values are read, and what is computed is left out';
    is_deeply Linux::PhpText::settings(''), {}, 'an empty text has no settings';
    is_deeply Linux::PhpText::settings(q{<?php $a = 'b'; $c = 'open}), { a => 'b' },
        'settings before a string that breaks off are read';
    is_deeply Linux::PhpText::settings(q{<?php $a = ['b' => ['c' => 'd', }), { 'a.b.c' => 'd' },
        'settings in an array that breaks off are read';
    my $long = 'x\\\'' x 200_000;
    is length Linux::PhpText::settings("<?php \$a = '$long';")->{a}, 400_000, 'a long text is read whole';
};

# --- what each application writes ------------------------------------------------

my @cases = (
    ['WordPress', 'wp-config.php', <<'END', 'mysql wp_db wp_user p\'w localhost - wp_'],
<?php
define( 'DB_NAME', 'wp_db' );
define( 'DB_USER', 'wp_user' );
define( 'DB_PASSWORD', 'p\'w' );
define( 'DB_HOST', 'localhost' );
$table_prefix = 'wp_';
require_once ABSPATH . 'wp-settings.php';
END
    ['Joomla', 'configuration.php', <<'END', 'postgresql jo_db jo_user secret 127.0.0.1 - jos_'],
<?php
class JConfig {
	public $dbtype = 'pgsql';
	public $host = '127.0.0.1';
	public $user = 'jo_user';
	public $password = 'secret';
	public $db = 'jo_db';
	public $dbprefix = 'jos_';
}
END
    ['Drupal', 'sites/default/settings.php', <<'END', 'postgresql dr dr_user x localhost 5433 p_'],
<?php
$databases = array();
# $databases['default']['default'] = ['database' => 'no'];
$databases['default']['default'] = array (
  'database' => 'dr', 'username' => 'dr_user', 'password' => 'x', 'prefix' => 'p_', 'host' => 'localhost',
  'port' => '5433', 'namespace' => 'Drupal\\Core\\Database\\Driver\\pgsql', 'driver' => 'pgsql',
);
END
    ['Drupal', 'sites/old.test/settings.php', "<?php \$db_url = 'mysqli://us%40er:p%2Fw\@localhost/dr6';",
        'mysql dr6 us@er p/w localhost - -'],
    ['Magento', 'app/etc/env.php', <<'END', 'mysql ma ma_user x db.test 3307 -'],
<?php return ['db' => ['table_prefix' => '', 'connection' => ['default' => ['host' => 'db.test:3307', 'dbname' => 'ma',
    'username' => 'ma_user', 'password' => 'x', 'active' => '1']]]];
END
    ['Magento', 'app/etc/local.xml', <<'END', 'mysql ma1 ma_user <x> localhost - -'],
<config><global><resources><!-- <dbname>no</dbname> --><default_setup><connection><host><![CDATA[localhost]]></host>
<username><![CDATA[ma_user]]></username><password><![CDATA[<x>]]></password><dbname><![CDATA[ma1]]></dbname>
</connection></default_setup></resources></global></config>
END
    ['PrestaShop', 'config/settings.inc.php', "<?php define('_DB_SERVER_', 'localhost'); define('_DB_NAME_', 'ps');
define('_DB_USER_', 'ps_user'); define('_DB_PASSWD_', 'x'); define('_DB_PREFIX_', 'ps_');",
        'mysql ps ps_user x localhost - ps_'],
    ['PrestaShop', 'app/config/parameters.php', "<?php return array ('parameters' => array ('database_host' => 'localhost',
'database_port' => '', 'database_name' => 'ps7', 'database_user' => 'u', 'database_password' => 'x'));",
        'mysql ps7 u x localhost - -'],
    ['Symfony', 'app/config/parameters.yml', <<'END', 'postgresql sy u x#y localhost 5432 -'],
parameters:
    database_driver: pdo_pgsql
    database_host: localhost
    database_port: 5432
    database_name: sy   # the name
    database_user: 'u'
    database_password: "x#y"
END
    ['phpBB', 'config.php', "<?php \$dbms = 'phpbb\\\\db\\\\driver\\\\mysqli'; \$dbhost = ''; \$dbport = '';
\$dbname = 'bb'; \$dbuser = 'u'; \$dbpasswd = 'x'; \$table_prefix = 'bb_';", 'mysql bb u x  - bb_'],
    ['MediaWiki', 'LocalSettings.php', "<?php \$wgDBtype = 'mysql'; \$wgDBserver = 'localhost'; \$wgDBname = 'mw';
\$wgDBuser = 'u'; \$wgDBpassword = 'x';", 'mysql mw u x localhost - -'],
    ['Nextcloud', 'config/config.php', "<?php\n\$CONFIG = array ('dbtype' => 'pgsql', 'dbname' => 'nc',
'dbhost' => '/run/postgresql', 'dbuser' => 'u', 'dbpassword' => 'x', 'dbtableprefix' => 'oc_', 'x' => array (0 => 'y'));",
        'postgresql nc u x /run/postgresql - oc_'],
    ['Moodle', 'config.php', "<?php unset(\$CFG); global \$CFG; \$CFG = new stdClass(); \$CFG->dbtype = 'mariadb';
\$CFG->dbhost = 'localhost'; \$CFG->dbname = 'mo'; \$CFG->dbuser = 'u'; \$CFG->dbpass = 'x'; \$CFG->prefix = 'mdl_';",
        'mysql mo u x localhost - mdl_'],
    ['TYPO3', 'typo3conf/LocalConfiguration.php', "<?php return ['DB' => ['Connections' => ['Default' => ['dbname' => 't3',
'driver' => 'mysqli', 'host' => 'p:127.0.0.1', 'user' => 'u', 'password' => 'x', 'port' => 3306]]]];",
        'mysql t3 u x 127.0.0.1 3306 -'],
    ['OpenCart', 'config.php', "<?php define('DB_DRIVER', 'mysqli'); define('DB_HOSTNAME', 'localhost:/run/s.sock');
define('DB_USERNAME', 'u'); define('DB_PASSWORD', 'x'); define('DB_DATABASE', 'oc'); define('DB_PREFIX', 'oc_');",
        'mysql oc u x /run/s.sock - oc_'],
    ['Matomo', 'config/config.ini.php', <<'END', 'mysql mt u "x localhost - mt_'],
; <?php exit; ?> DO NOT REMOVE THIS LINE
[General]
dbname = "no"
[database]
host = "localhost"
username = u
password = "\"x"
dbname = "mt"
tables_prefix = "mt_"
END
    ['Roundcube', 'config/config.inc.php',
        "<?php \$config = []; \$config['db_dsnw'] = 'pgsql://u:x\@localhost/rc?a=b';",
        'postgresql rc u x localhost - -'],
    ['SMF', 'Settings.php', "<?php \$db_type = 'mysql'; \$db_server = 'localhost'; \$db_name = 'smf'; \$db_user = 'u';
\$db_passwd = 'x'; \$db_prefix = 'smf_';", 'mysql smf u x localhost - smf_'],
    ['vBulletin', 'includes/config.php', "<?php \$config['Database']['dbname'] = 'vb';
\$config['MasterServer']['servername'] = 'localhost'; \$config['MasterServer']['port'] = 3306;
\$config['MasterServer']['username'] = 'u'; \$config['MasterServer']['password'] = 'x';", 'mysql vb u x localhost 3306 -'],
    ['Dolibarr', 'conf/conf.php', "<?php \$dolibarr_main_db_host='localhost'; \$dolibarr_main_db_name='do';
\$dolibarr_main_db_user='u'; \$dolibarr_main_db_pass='x'; \$dolibarr_main_db_type='mysqli';", 'mysql do u x localhost - -'],
    ['SuiteCRM', 'config.php', "<?php \$sugar_config = array ('dbconfig' => array ('db_host_name' => 'localhost',
'db_user_name' => 'u', 'db_password' => 'x', 'db_name' => 'crm', 'db_type' => 'mysql'));", 'mysql crm u x localhost - -'],
    ['Concrete CMS', 'application/config/database.php', "<?php return ['default-connection' => 'c', 'connections' => ['c' =>
['driver' => 'c5_pdo_mysql', 'server' => 'localhost', 'database' => 'c5', 'username' => 'u', 'password' => 'x']]];",
        'mysql c5 u x localhost - -'],
    ['CodeIgniter', 'application/config/database.php', "<?php \$db['default'] = array('dsn' => '', 'hostname' => 'localhost',
'username' => 'u', 'password' => 'x', 'database' => 'ci', 'dbdriver' => 'mysqli');", 'mysql ci u x localhost - -'],
    ['CakePHP', 'config/app_local.php', "<?php return ['Datasources' => ['default' => ['host' => 'localhost',
'username' => 'u', 'password' => 'x', 'database' => 'cake', 'url' => env('DATABASE_URL', null)]]];",
        'mysql cake u x localhost - -'],
    ['Laravel', '.env', <<'END', 'postgresql la u x y localhost 5432 -'],
APP_NAME="It's"
# DB_DATABASE=no
DB_CONNECTION=pgsql
DB_HOST=localhost
DB_PORT=5432
export DB_DATABASE=la
DB_USERNAME='u'
DB_PASSWORD="x y" # comment
END
    ['Craft CMS', '.env', "CRAFT_DB_DRIVER=mysql\nCRAFT_DB_SERVER=localhost\nCRAFT_DB_PORT=3306\n"
        . "CRAFT_DB_DATABASE=craft\nCRAFT_DB_USER=u\nCRAFT_DB_PASSWORD=x\n",
        'mysql craft u x localhost 3306 -'],
    ['Symfony', '.env.local',
        "DATABASE_URL=\"postgresql://u:x\@127.0.0.1:5432/sf?serverVersion=15&charset=utf8\"\n",
        'postgresql sf u x 127.0.0.1 5432 -'],
);
my $number = 0;
for my $case (@cases) {
    my ($application, $file, $text, $expected) = @$case;
    my $root = '/srv/case' . $number++;
    test "Settings of $application are read from $file of case $number" => sub {
        put("$root/$file", $text);
        is join('; ', map { text_of($_) } settings_of($root)), "$application $expected",
            'kind, name, login, address and prefix of the database are read';
    };
}

# --- where they are found --------------------------------------------------------

my $wp = "<?php define('DB_NAME', 'THIS'); define('DB_USER', 'u'); define('DB_PASSWORD', 'x');";
sub wp {
    my ($name) = @_;
    (my $text = $wp) =~ s/THIS/$name/;
    return $text;
}

test 'Settings are found in the root, above it and one directory below' => sub {
    put('/home/alice/public_html/wp-config.php', wp('in_root'));
    put('/home/alice/public_html/blog/wp-config.php', wp('below'));
    put('/home/alice/public_html/a/b/wp-config.php', wp('too_deep'));
    put('/home/alice/.env', "DB_DATABASE=above\n");
    is_deeply [map {"$_->{file} $_->{name}"} settings_of('/home/alice/public_html')],
        ['/home/alice/public_html/wp-config.php in_root', '/home/alice/.env above',
        '/home/alice/public_html/blog/wp-config.php below'],
        'settings are found in the root, above and one directory below';
    is_deeply [@{ (settings_of('/home/alice/public_html'))[0] }{qw(site owner)}], ['a.test', 'alice'],
        'settings name their site and its owner';
};

test 'Settings may be above the directory where an application expects them' => sub {
    put('/home/alice/public_html/blog/wp-config.php', wp('below'));
    put('/srv/plain/wp-config.php', wp('up'));
    put('/srv/plain/site/wp-load.php', '<?php');
    is_deeply [map { $_->{name} } settings_of('/srv/plain/site')], ['up'],
        'settings above the root are used if the root has none';
    put('/srv/plain/site/wp-config.php', wp('here'));
    is_deeply [map { $_->{name} } settings_of('/srv/plain/site')], ['here'],
        'settings in the root are used instead of those above it';
    is_deeply [settings_of('/srv/missing')], [], 'a missing root has no settings';
    is_deeply [map { $_->{name} } settings_of('/srv/plain/site',
        roots => ['/srv/plain/site', '/home/alice/public_html/blog'])],
        ['here', 'below'], 'all roots of a site are searched';
};

test 'A database in a file needs no server' => sub {
    put('/srv/lite/.env', "DB_CONNECTION=sqlite\nDB_DATABASE=/srv/lite/db\n");
    is_deeply [settings_of('/srv/lite')], [], 'settings of a database in a file are left out';
};

test 'Settings of other accounts are not used' => sub {
    $problems = Agent::Problems->new;
    put('/home/bob/www/wp-config.php', wp('of_bob'));
    chown 1001, 1001, "$system/home/$_" or die $! for 'bob', 'bob/www', 'bob/www/wp-config.php';
    mkdir "$system/home/eve" or die $!;
    mkdir "$system/home/eve/www" or die $!;
    chown 1002, 1002, "$system/home/eve/www" or die $!;
    symlink '/home/bob/www/wp-config.php', "$system/home/eve/www/wp-config.php" or die $!;
    symlink '/home/bob/www', "$system/home/eve/www/blog" or die $!;
    is_deeply [settings_of('/home/eve/www')], [], 'links to settings of another account are not used';
    put('/home/eve/kept/wp-config.php', wp('of_eve'));
    chown 1002, 1002, "$system/home/eve/kept/wp-config.php" or die $!;
    unlink "$system/home/eve/www/wp-config.php" or die $!;
    symlink '../kept/wp-config.php', "$system/home/eve/www/wp-config.php" or die $!;
    is_deeply [map { $_->{name} } settings_of('/home/eve/www')], ['of_eve'],
        'a link to settings of the same account is used';
    is $problems->count, 0, 'links that are not used are no problem';
};

# A pipe in the place of a file must not block.
test 'What cannot be a file of settings is not read' => sub {
    $problems = Agent::Problems->new;
    put('/srv/pipe/index.php', '<?php');
    POSIX::mkfifo("$system/srv/pipe/wp-config.php", 0600) or die $!;
    is_deeply [settings_of('/srv/pipe')], [], 'a pipe is not read';
    put('/srv/big/wp-config.php', wp('big') . ' ' x (2 * 1024 * 1024));
    is_deeply [settings_of('/srv/big')], [], 'a file too large for settings is not read';
    is_deeply [map { $_->{text} } $problems->all],
        ['The databases that /srv/big/wp-config.php names are not known: File too large'],
        'a file that is too large is named';
};

run_tests;
