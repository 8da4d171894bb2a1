// The text data set of the benchmarks: the system's headers and documentation
// (/usr/include and the plain-text files of /usr/share/doc), repeated as often
// as needed, each copy made unique (one letter in 8191 depends on the copy) so
// that deduplication does not flatter the writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kr::bench {

inline std::string system_text() {
  namespace fs = std::filesystem;
  std::string all;
  for (const char* root : {"/usr/include", "/usr/share/doc"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code kind;
      if (!it->is_regular_file(kind)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string file(std::istreambuf_iterator<char>(in), {});
      // Compressed pages and images are not text: a NUL early on gives them away.
      if (file.find('\0') < 4096) continue;
      all += file;
    }
  }
  if (all.empty()) all = "int main(void) { return 0; }\n";
  return all;
}

// Hands out file contents of file_bytes each, continuing through the text.
class TextSet {
 public:
  explicit TextSet(size_t file_bytes) : text_(system_text()), file_bytes_(file_bytes) {}

  void next(std::vector<uint8_t>& buf) {
    buf.clear();
    while (buf.size() < file_bytes_) {
      size_t n = std::min(file_bytes_ - buf.size(), text_.size() - pos_);
      size_t start = buf.size();
      buf.insert(buf.end(), text_.begin() + pos_, text_.begin() + pos_ + n);
      for (size_t k = start; k < buf.size(); k += 8191) buf[k] = static_cast<uint8_t>('a' + (copy_ + k) % 26);
      pos_ += n;
      if (pos_ == text_.size()) pos_ = 0, ++copy_;
    }
  }

 private:
  std::string text_;
  size_t file_bytes_;
  size_t pos_ = 0, copy_ = 0;
};

}  // namespace kr::bench
