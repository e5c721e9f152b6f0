#pragma once

// Reading a preview picture back in tests: its header segments as written
// (JFIF header, quantisation and Huffman tables, frame header) and its
// pixels decoded with libjpeg.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <array>
#include <csetjmp>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace vantore::testing {

// The segments of a JPEG file up to its first scan.
struct JpegHeader {
    bool jfif = false;
    int jfif_major = 0;
    int jfif_minor = 0;
    int density_unit = -1;
    int x_density = 0;
    int y_density = 0;
    // Quantisation tables by id, 8-bit values in the file's zigzag order.
    std::map<int, std::array<int, 64>> quant;
    // Huffman code counts per length, by (class, id): class 0 DC, 1 AC.
    std::map<std::pair<int, int>, std::array<int, 16>> huffman_bits;
    int frame_marker = 0;  // 0xC0 for baseline
    int width = 0;
    int height = 0;
    // (horizontal, vertical) sampling and quantisation table of each component.
    std::vector<std::array<int, 3>> components;
    bool restart_interval = false;
};

inline std::optional<JpegHeader> read_jpeg_header(const std::vector<std::uint8_t>& file)
{
    if (file.size() < 4 || file[0] != 0xFF || file[1] != 0xD8) {
        return std::nullopt;
    }
    JpegHeader h;
    std::size_t at = 2;
    while (at + 4 <= file.size()) {
        if (file[at] != 0xFF) {
            return std::nullopt;
        }
        int marker = file[at + 1];
        std::size_t length = (static_cast<std::size_t>(file[at + 2]) << 8) | file[at + 3];
        if (length < 2 || at + 2 + length > file.size()) {
            return std::nullopt;
        }
        const std::uint8_t* body = file.data() + at + 4;
        std::size_t size = length - 2;
        if (marker == 0xE0 && size >= 14 && std::equal(body, body + 5, "JFIF")) {
            h.jfif = true;
            h.jfif_major = body[5];
            h.jfif_minor = body[6];
            h.density_unit = body[7];
            h.x_density = (body[8] << 8) | body[9];
            h.y_density = (body[10] << 8) | body[11];
        } else if (marker == 0xDB) {
            for (std::size_t i = 0; i + 65 <= size; i += 65) {
                if ((body[i] >> 4) != 0) {
                    return std::nullopt;  // 16-bit tables aren't baseline
                }
                std::array<int, 64> table{};
                for (int k = 0; k < 64; ++k) {
                    table[k] = body[i + 1 + k];
                }
                h.quant[body[i] & 0x0F] = table;
            }
        } else if (marker == 0xC4) {
            std::size_t i = 0;
            while (i + 17 <= size) {
                std::array<int, 16> bits{};
                int symbols = 0;
                for (int k = 0; k < 16; ++k) {
                    bits[k] = body[i + 1 + k];
                    symbols += bits[k];
                }
                h.huffman_bits[{body[i] >> 4, body[i] & 0x0F}] = bits;
                i += 17 + symbols;
            }
        } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            h.frame_marker = marker;
            h.height = (body[1] << 8) | body[2];
            h.width = (body[3] << 8) | body[4];
            int count = body[5];
            for (int c = 0; c < count && static_cast<std::size_t>(6 + 3 * c + 2) < size; ++c) {
                int sampling = body[6 + 3 * c + 1];
                h.components.push_back({sampling >> 4, sampling & 0x0F, body[6 + 3 * c + 2]});
            }
        } else if (marker == 0xDD) {
            h.restart_interval = true;
        } else if (marker == 0xDA) {
            return h;
        }
        at += 2 + length;
    }
    return std::nullopt;
}

// The position in natural (row by row) order of each zigzag entry.
inline constexpr std::array<int, 64> JPEG_ZIGZAG = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// The example tables of ITU-T T.81 Annex K (K.1 luminance, K.2
// chrominance), in natural order.
inline constexpr std::array<int, 64> ANNEX_K_LUMINANCE = {
    16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
    69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99,
};
inline constexpr std::array<int, 64> ANNEX_K_CHROMINANCE = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

// A table scaled to `percent` and rounded, kept within 1..255, in the
// file's zigzag order.
inline std::array<int, 64> scaled_zigzag(const std::array<int, 64>& natural, int percent)
{
    std::array<int, 64> out{};
    for (int i = 0; i < 64; ++i) {
        int v = (natural[JPEG_ZIGZAG[i]] * percent + 50) / 100;
        out[i] = v < 1 ? 1 : (v > 255 ? 255 : v);
    }
    return out;
}

// Code counts per length of the Annex K.3 Huffman tables.
inline const std::map<std::pair<int, int>, std::array<int, 16>>& annex_k_huffman_bits()
{
    static const std::map<std::pair<int, int>, std::array<int, 16>> bits = {
        {{0, 0}, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
        {{0, 1}, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}},
        {{1, 0}, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}},
        {{1, 1}, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}},
    };
    return bits;
}

// What every preview picture is: a baseline JFIF 1.02 file with square
// pixels and no density unit, 4:2:0, the quality-72 tables (Annex K scaled
// by 56 %), the standard Huffman tables and no restart markers.
inline void expect_preview_format(const JpegHeader& h)
{
    EXPECT_TRUE(h.jfif);
    EXPECT_EQ(h.jfif_major, 1);
    EXPECT_EQ(h.jfif_minor, 2);
    EXPECT_EQ(h.density_unit, 0);
    EXPECT_EQ(h.x_density, 1);
    EXPECT_EQ(h.y_density, 1);
    EXPECT_EQ(h.frame_marker, 0xC0);
    ASSERT_EQ(h.components.size(), 3u);
    EXPECT_EQ(h.components[0], (std::array<int, 3>{2, 2, 0}));
    EXPECT_EQ(h.components[1], (std::array<int, 3>{1, 1, 1}));
    EXPECT_EQ(h.components[2], (std::array<int, 3>{1, 1, 1}));
    ASSERT_EQ(h.quant.size(), 2u);
    EXPECT_EQ(h.quant.at(0), scaled_zigzag(ANNEX_K_LUMINANCE, 56));
    EXPECT_EQ(h.quant.at(1), scaled_zigzag(ANNEX_K_CHROMINANCE, 56));
    EXPECT_EQ(h.huffman_bits, annex_k_huffman_bits());
    EXPECT_FALSE(h.restart_interval);
}

struct DecodedPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, row after row

    std::array<int, 3> at(int x, int y) const
    {
        std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

namespace detail {
struct JpegReadJob {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    std::jmp_buf back{};
    DecodedPicture* out = nullptr;
};

[[noreturn]] inline void jpeg_read_fault(j_common_ptr info)
{
    auto* job = static_cast<JpegReadJob*>(info->client_data);
    std::longjmp(job->back, 1);
}

inline bool decode_into(JpegReadJob& job, const std::vector<std::uint8_t>& file)
{
    job.info.err = jpeg_std_error(&job.errors);
    job.errors.error_exit = jpeg_read_fault;
    job.info.client_data = &job;
    if (setjmp(job.back) != 0) {
        jpeg_destroy_decompress(&job.info);
        return false;
    }
    jpeg_create_decompress(&job.info);
    job.info.client_data = &job;
    jpeg_mem_src(&job.info, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&job.info, TRUE);
    job.info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&job.info);
    job.out->width = static_cast<int>(job.info.output_width);
    job.out->height = static_cast<int>(job.info.output_height);
    job.out->rgb.resize(static_cast<std::size_t>(job.out->width) * job.out->height * 3);
    while (job.info.output_scanline < job.info.output_height) {
        JSAMPROW row = job.out->rgb.data() + static_cast<std::size_t>(job.info.output_scanline) * job.out->width * 3;
        jpeg_read_scanlines(&job.info, &row, 1);
    }
    jpeg_finish_decompress(&job.info);
    jpeg_destroy_decompress(&job.info);
    return true;
}
}  // namespace detail

inline std::optional<DecodedPicture> decode_jpeg(const std::vector<std::uint8_t>& file)
{
    DecodedPicture picture;
    detail::JpegReadJob job;
    job.out = &picture;
    if (!detail::decode_into(job, file)) {
        return std::nullopt;
    }
    return picture;
}

}  // namespace vantore::testing
