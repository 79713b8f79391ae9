#!/usr/bin/perl
# Writes a small country database for the geolocation tests:
#   write_mmdb.pl OUT NETWORK=CODE...
# An empty CODE gives a record with a country but no ISO code.
use strict;
use warnings;
use MaxMind::DB::Writer::Tree;

my ($out, @nets) = @ARGV;
die "usage: write_mmdb.pl OUT NETWORK=CODE...\n" unless defined $out;
my %types = (country => 'map', iso_code => 'utf8_string', geoname_id => 'uint32');
my $tree = MaxMind::DB::Writer::Tree->new(
  ip_version               => 6,
  record_size              => 24,
  database_type            => 'GeoLite2-Country',
  languages                => ['en'],
  description              => { en => 'karvel test country database' },
  remove_reserved_networks => 0,
  alias_ipv6_to_ipv4       => 1,
  map_key_type_callback    => sub { $types{ $_[0] } },
);
for my $arg (@nets) {
  my ($net, $code) = split /=/, $arg, 2;
  my $record = { country => { geoname_id => 1 } };
  $record->{country}{iso_code} = $code if defined $code && length $code;
  $tree->insert_network($net, $record);
}
open my $fh, '>:raw', $out or die "open $out: $!\n";
$tree->write_tree($fh);
close $fh or die "close $out: $!\n";
