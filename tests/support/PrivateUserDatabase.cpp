/*
 * Edits copies of the user and group files as plain text and builds the command lines that put
 * them in place. The constructor copies the machine's files into a temporary directory; the add
 * and remove methods change those copies, and the lookups read them afresh each time, so they see
 * every earlier change. Nothing is mounted in this process: the wrapper commands do it in the
 * namespace of the program they start. The free functions open paths to other users, write a bus
 * configuration and run shell commands.
 */
#include "tests/support/PrivateUserDatabase.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives no lines, the same as an empty one.
std::vector<std::string> linesOf(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The ':'-separated fields of every line.
std::vector<std::vector<std::string>> entriesOf(const fs::path& file) {
  std::vector<std::vector<std::string>> entries;
  for (const auto& line : linesOf(file)) {
    std::vector<std::string> fields;
    std::istringstream stream(line);
    // An empty field after the last ':' is not stored: "sdk:x:4500:" gives the three fields sdk, x
    // and 4500. The lookups therefore ask for more than two fields, not for the full number.
    for (std::string field; std::getline(stream, field, ':');) fields.push_back(field);
    entries.push_back(std::move(fields));
  }
  return entries;
}

void removeEntry(const fs::path& file, const std::string& name) {
  std::string kept;
  for (const auto& line : linesOf(file)) {
    // The ':' is part of the comparison, so that removing "sdk" leaves "sdk2" alone. Every entry
    // of that name is dropped.
    if (line.compare(0, name.size() + 1, name + ":") != 0) kept += line + "\n";
  }
  std::ofstream(file, std::ios::trunc) << kept;
}

}  // namespace

PrivateUserDatabase::PrivateUserDatabase()
    : passwd_(dir_.path() / "passwd"), group_(dir_.path() / "group") {
  fs::copy_file("/etc/passwd", passwd_);
  fs::copy_file("/etc/group", group_);
  // Readable for the users that the programs switch to.
  openWayTo(passwd_);
  openWayTo(group_);
}

void PrivateUserDatabase::addUser(const std::string& name, unsigned uid) {
  addUser(name, uid, uid);
  // The group gets the user's name as well as its id, which wrapperAsUser needs for --regid.
  addGroup(name, uid);
}

void PrivateUserDatabase::addUser(const std::string& name, unsigned uid, unsigned gid) {
  // Appended as it stands, without a check for an entry of the same name or id; freeUserId finds
  // an id that is not taken.
  std::ofstream(passwd_, std::ios::app) << name << ":x:" << uid << ":" << gid << "::/nonexistent:/usr/sbin/nologin\n";
}

void PrivateUserDatabase::removeUser(const std::string& name) { removeEntry(passwd_, name); }

void PrivateUserDatabase::removeGroup(const std::string& name) { removeEntry(group_, name); }

std::optional<unsigned> PrivateUserDatabase::groupId(const std::string& name) const {
  for (const auto& fields : entriesOf(group_)) {
    if (fields.size() > 2 && fields[0] == name) return static_cast<unsigned>(std::stoul(fields[2]));
  }
  return std::nullopt;
}

unsigned PrivateUserDatabase::freeUserId(unsigned from) const {
  // With 4500 and 4501 in use, a search from 4500 gives 4502. The id is not reserved: until
  // addUser is called with it, a second search gives the same one.
  std::set<unsigned> used;
  for (const auto& fields : entriesOf(passwd_)) {
    if (fields.size() > 2) used.insert(static_cast<unsigned>(std::stoul(fields[2])));
  }
  while (used.count(from) != 0) ++from;
  return from;
}

void PrivateUserDatabase::addGroup(const std::string& name, unsigned gid, const std::vector<std::string>& members) {
  std::string list;
  for (const auto& member : members) list += (list.empty() ? "" : ",") + member;
  std::ofstream(group_, std::ios::app) << name << ":x:" << gid << ":" << list << "\n";
}

std::vector<std::string> PrivateUserDatabase::wrapper() const {
  // After -c and its script, sh takes the passwd copy as $0 and the group copy as $1. The shift
  // drops $1, and $0 is never part of $@, so what remains is the program and its arguments. The
  // exec replaces the shell, so that the program keeps the process id that was started and
  // receives its signals directly.
  return {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
          "mount --bind \"$0\" /etc/passwd && mount --bind \"$1\" /etc/group && shift && exec \"$@\"",
          passwd_.string(), group_.string()};
}

std::vector<std::string> PrivateUserDatabase::wrapperAsUser(const std::string& name) const {
  // The mounts need root, so setpriv changes the user only after them. By then the names are
  // looked up in the copies. --regid is given the user's name, so a group of that name must exist
  // there.
  std::vector<std::string> command = wrapper();
  // --init-groups reads the copied /etc/group inside the namespace.
  command.insert(command.end(), {"/usr/bin/setpriv", "--reuid=" + name, "--regid=" + name, "--init-groups", "--"});
  return command;
}

void openWayTo(const fs::path& path) {
  fs::path current = fs::absolute(path);
  // The path itself becomes readable; the directories above it get only search permission. For
  // /tmp/x/passwd, the file gets read for group and others, and /tmp/x and /tmp get execute for
  // others.
  fs::permissions(current, fs::perms::others_read | fs::perms::group_read, fs::perm_options::add);
  for (current = current.parent_path(); current != current.root_path(); current = current.parent_path()) {
    fs::permissions(current, fs::perms::others_exec, fs::perm_options::add);
  }
}

std::string systemLikeBusConfig(const fs::path& policy) {
  // The last matching rule of a bus policy wins: the allow rules for org.freedesktop.DBus have to
  // follow the general deny of method calls, and the included policy comes last so that it can
  // open more.
  return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <include>)" + policy.string() + R"(</include>
</busconfig>
)";
}

namespace {

// Within single quotes the shell takes everything literally except the quote itself, which is
// written by closing, escaping and reopening: it's becomes 'it'\''s'.
std::string quoted(const std::string& word) {
  std::string text = "'";
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

}  // namespace

std::pair<int, std::string> runCommand(const std::vector<std::string>& words) {
  std::string command;
  for (const auto& word : words) command += quoted(word) + " ";
  std::FILE* pipe = popen((command + "2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string output;
  std::array<char, 256> buffer{};
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) output += buffer.data();
  // pclose gives the wait status, not the bare exit code: 0 is success, but an exit code of 1
  // arrives as 256. A pipe that cannot be opened gives -1 and no output.
  return {pclose(pipe), output};
}

}  // namespace testsupport
