// libFuzzer target of the publication upload: the input is the uploaded library, carried in a
// multipart body, parsed, and unpacked below a private root. Whatever the input, the work
// directory is gone after a failure, and after a success it holds the unpacked folder, which
// holds regular files and folders only.
//
// Build alone: clang++ -std=c++20 -fsanitize=fuzzer,address,undefined -I. fenn/service/fuzz/UploadFuzz.cpp
//   fenn/service/Unpack.cpp fenn/service/Plugin.cpp ormel/utils/compressionex.cpp
//   ormel/multipart/Multipart.cpp -lzip
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fenn/service/Unpack.h"
#include "fuzz/Check.h"
#include "ormel/multipart/Multipart.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A private root, removed when the process ends.
  static const struct Root {
    Root() {
      char t[] = "/tmp/fennuploadfuzzXXXXXX";
      if (!::mkdtemp(t)) std::abort();
      path = t;
    }
    ~Root() { fs::remove_all(path); }
    std::string path;
  } rootDir;
  const std::string& root = rootDir.path;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.find("fennfuzzboundary") != std::string_view::npos) return 0;  // would end our own part early
  ormel::multipart::Writer w("fennfuzzboundary");
  w.WriteFile("file", "library.zip", bytes);
  w.Close();
  auto form = ormel::multipart::ParseForm(w.Body(), w.Boundary());
  FUZZ_CHECK(form && !form->File["file"].empty());  // our own body always parses
  const std::string work = root + "/app/.temp_v";
  auto unpacked = fennservice::UnpackLibrary(form->File["file"][0], work, std::uint64_t{64} << 20);
  if (unpacked) {
    FUZZ_CHECK(fs::path(*unpacked).parent_path() == work);
    for (const auto& e : fs::recursive_directory_iterator(*unpacked))
      if (e.is_symlink() || !(e.is_regular_file() || e.is_directory())) std::abort();
    fennservice::RemoveWork(work);
  }
  FUZZ_CHECK(!fs::exists(work));
  // Nothing else left (a refused library takes the application's emptied directory with it).
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(root + "/app", ec)) (void)e, std::abort();
  return 0;
}
