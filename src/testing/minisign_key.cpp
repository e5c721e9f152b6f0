/*
 * Makes real keys and signatures by running the minisign command line tool in a shell and passing
 * everything through files in one directory. The constructor has to succeed first, because it
 * writes the k.key that sign() reads.
 */
#include "testing/minisign_key.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantore::testing {

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

SigningKey::SigningKey(const std::filesystem::path& dir) : m_dir(dir)
{
    auto cmd = "minisign -G -W -p '" + (dir / "k.pub").string() + "' -s '" + (dir / "k.key").string() +
               "' </dev/null >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        throw std::runtime_error("minisign could not make a key");
    }
}

std::string SigningKey::sign(const std::string& content, const std::string& trusted)
{
    // The counter gives each call its own file (data0, then data1), so one object's calls don't
    // overwrite each other's content or signature.
    auto file = m_dir / ("data" + std::to_string(m_count++));
    write_file(file, content);
    auto cmd = "minisign -S -W -s '" + (m_dir / "k.key").string() + "' -m '" + file.string() + "' -t '" + trusted +
               "' </dev/null >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        throw std::runtime_error("minisign could not sign");
    }
    return read_file(file.string() + ".minisig");
}

}  // namespace vantore::testing
