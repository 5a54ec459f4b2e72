// The deployer's view of the settings: what the daemon says about them at
// start beyond refusing a bad one (unknown DUNECRAWL_* names, values with a
// comment or stray blanks), its short help, and
// `dunecrawld --check`, which reads the settings as the service does and
// tries each against the machine: host names resolve, ports open, TLS files
// hold what they should, the password file and the session user are there.
//
// Threads: main thread only, at start, before any worker runs (or instead
// of the daemon, for --check and --help). Shares no state; reads the
// process environment it is handed.
#pragma once

#include "settings.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

using EnvironmentMap = std::map<std::string, std::string>;

// The NAME=value entries of an environment block (environ).
EnvironmentMap environment_map(char** environment);

// Adds the assignments of one environment file, read as the service
// manager reads an EnvironmentFile=, to `into` (later ones win). False when
// it cannot be read.
bool read_environment_file(const std::string& path, EnvironmentMap& into);

// One line per DUNECRAWL_* name that no setting has (with the nearest known
// one), and per value with a comment or a blank at either end. Values are
// never quoted: one may be the password.
std::vector<std::string> environment_warnings(const EnvironmentMap& environment);

// Refuses, with one line naming the variable, settings that read well but
// cannot work (a viewer host that is no plain host name).
bool settings_workable(const Settings& settings, std::string& error);

// The settings in short, for --help.
std::string settings_help();

// --check: the settings from `files` in order, the process environment on
// top (as the service manager sets it, so under the unit the two agree),
// each tried against the machine. Prints one line per problem on standard
// error and a summary on standard output; 0 when there was no problem.
int settings_check(const std::vector<std::string>& files, const EnvironmentMap& environment);

// The files the unit reads, in its order: the package's defaults, the
// deployer's file, then the drop-ins of conf.d in name order.
std::vector<std::string> service_settings_files(const std::string& defaults_file, const std::string& settings_dir);
