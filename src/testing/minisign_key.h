#pragma once

#include <filesystem>
#include <string>

namespace vantore::testing {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);

// A minisign key pair made by the minisign tool itself, and signatures of it.
class SigningKey {
public:
    explicit SigningKey(const std::filesystem::path& dir);
    std::string public_key() const { return read_file(m_dir / "k.pub"); }
    // The signature file of `content`, with the given trusted comment.
    std::string sign(const std::string& content, const std::string& trusted = "vantore test build");

private:
    std::filesystem::path m_dir;
    int m_count = 0;
};

}  // namespace vantore::testing
