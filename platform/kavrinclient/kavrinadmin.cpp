// kavrinadmin: creates kavrin stand-in databases and manages their users.
//
//   kavrinadmin [--data-dir DIR] create ADDRESS
//   kavrinadmin [--data-dir DIR] adduser ADDRESS USER     (password: first line of stdin)
//   kavrinadmin [--data-dir DIR] passwd ADDRESS USER      (password: first line of stdin)
//   kavrinadmin [--data-dir DIR] deluser ADDRESS USER
//   kavrinadmin [--data-dir DIR] path ADDRESS
//
// The data directory defaults to KAVRIN_DATA_DIR. Passwords never appear on the command line.
#include <sqlite3.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/kavrinclient/Store.h"

namespace {

int Usage() {
  std::cerr << "usage: kavrinadmin [--data-dir DIR] create ADDRESS\n"
               "       kavrinadmin [--data-dir DIR] adduser|passwd ADDRESS USER   (password on stdin)\n"
               "       kavrinadmin [--data-dir DIR] deluser ADDRESS USER\n"
               "       kavrinadmin [--data-dir DIR] path ADDRESS\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string dataDir = kavrin::store::DataDir();
  if (args.size() >= 2 && args[0] == "--data-dir") {
    dataDir = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() < 2) return Usage();
  const std::string& cmd = args[0];
  auto path = kavrin::store::DatabasePath(dataDir, args[1]);
  if (!path) {
    std::cerr << "kavrinadmin: invalid address '" << args[1] << "'\n";
    return 1;
  }
  std::string error;
  if (cmd == "path" && args.size() == 2) {
    std::cout << *path << "\n";
    return 0;
  }
  if (cmd == "create" && args.size() == 2) {
    if (!kavrin::store::CreateDatabase(*path, &error)) {
      std::cerr << "kavrinadmin: " << error << "\n";
      return 1;
    }
    std::cout << "created " << *path << "\n";
    return 0;
  }
  if ((cmd == "adduser" || cmd == "passwd" || cmd == "deluser") && args.size() == 3) {
    sqlite3* db = kavrin::store::OpenDatabase(*path, &error);
    if (!db || !kavrin::store::IsKavrinDatabase(db)) {
      std::cerr << "kavrinadmin: no kavrin database at " << *path << (error.empty() ? "" : ": " + error)
                << "\n";
      if (db) sqlite3_close(db);
      return 1;
    }
    bool ok;
    if (cmd == "deluser") {
      ok = kavrin::store::DeleteUser(db, args[2], &error);
    } else {
      std::string password;
      if (!std::getline(std::cin, password)) {
        std::cerr << "kavrinadmin: expected the password on standard input\n";
        sqlite3_close(db);
        return 1;
      }
      ok = kavrin::store::SetUser(db, args[2], password, cmd == "adduser", &error);
    }
    sqlite3_close(db);
    if (!ok) {
      std::cerr << "kavrinadmin: " << error << "\n";
      return 1;
    }
    return 0;
  }
  return Usage();
}
