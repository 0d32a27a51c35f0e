// The `keymat` command line: creates the key store's mask and key-material files and encrypts
// texts (the private key's "cert_pwd", configuration passwords) for it.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace ormel::keymat {

// Runs one command; returns the exit status (0 done, 1 failed, 2 usage). Reads plain texts from
// `in`, writes results to `out` and messages to `err`.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err);

// The usage text.
std::string Usage();

}  // namespace ormel::keymat
