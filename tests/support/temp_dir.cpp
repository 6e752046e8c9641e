/*
 * Gives each test a private scratch directory and small file helpers that throw std::runtime_error
 * on failure. TempDir makes a uniquely named directory with mkdtemp under the system temporary
 * path and deletes the whole tree when destroyed.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tovi::test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tovi-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so the pattern is copied into a writable, NUL-terminated
  // buffer and the chosen name read back from it.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // Every step below takes an error_code, so the destructor never throws even when the tree is
  // partly gone.
  std::error_code ec;
  // Tests may leave read-only directories behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked directories are skipped; owner_all is added to the existing bits, not put in their
    // place.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::filesystem::path& path, std::string_view contents) {
  // Creates missing parent directories; trunc replaces any earlier contents.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << contents;
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  // Masks off the file-type bits, keeping permissions plus setuid, setgid and sticky, e.g. a
  // regular file with mode 0100640 gives 0640.
  return st.st_mode & 07777;
}

}  // namespace tovi::test
