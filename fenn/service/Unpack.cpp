#include "fenn/service/Unpack.h"

#include <filesystem>

#include "ormel/utils/compressionex.h"

namespace fennservice {

namespace fs = std::filesystem;

ormel::Status UnpackLibrary(const ormel::multipart::FileHeader& file, const std::string& work,
                            const std::string& target) {
  const std::string unpacked = work + "/files";
  const std::string zip = work + "/upload.zip";  // a fixed name: the part's file name is not a path
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work, ec);
  if (ec) return ormel::Fail("create " + work + ": " + ec.message());
  auto fail = [&](ormel::Error e) -> ormel::Status {
    std::error_code ignored;
    fs::remove_all(work, ignored);
    fs::remove(fs::path(work).parent_path(),
               ignored);  // the application's directory, when nothing else is in it
    return tl::unexpected(std::move(e));
  };
  if (auto st = file.SaveTo(zip); !st) return fail(st.error());
  if (auto st = ormel::compressionex::DecompressZip(zip, unpacked); !st) return fail(st.error());
  fs::remove(zip, ec);
  for (const auto& e : fs::directory_iterator(unpacked, ec)) {
    if (!e.is_regular_file(ec) || e.is_symlink(ec))
      return fail(ormel::Error("zip entry " + e.path().filename().string() +
                               " is not a file: entries must be files at the top level"));
  }
  if (ec) return fail(ormel::Error("read " + unpacked + ": " + ec.message()));
  fs::rename(unpacked, target, ec);
  if (ec) return fail(ormel::Error("rename to " + target + ": " + ec.message()));
  fs::remove_all(work, ec);
  return ormel::Ok();
}

}  // namespace fennservice
