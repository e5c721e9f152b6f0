#pragma once

#include <cstddef>
#include <span>

namespace vantore::embedded {

// One file built into the program: its path relative to its folder and its
// bytes as stored (Brotli-compressed for the front end, plain for icons).
struct EmbeddedFile {
    const char* path;
    const unsigned char* data;
    std::size_t size;
};

// The front end's files, Brotli-compressed, sorted by path.
std::span<const EmbeddedFile> front_end_files();
// The application icons, uncompressed PNG files.
std::span<const EmbeddedFile> icon_files();

}  // namespace vantore::embedded
