/*
 * Tests the path from a canvas frame to a small JPEG: the raw video callback copies one frame in
 * so many into a channel, and a thread encodes what it takes from there. A table of two recording
 * functions stands in for the video library and keeps the callback the engine registers, so the
 * tests can call it with synthetic frames. attach() has to come before drive(), which calls that
 * callback and sizes its frame by the registered height. The JPEG tests call the encoder directly
 * and read its output back.
 */
#include "studio_engine/preview.h"

#include <obs.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/obs_api.h"
#include "studio_engine/engine_front.h"
#include "studio_engine/jpeg_test_support.h"
#include "testing/gate.h"
#include "testing/wait.h"

namespace vantore {
namespace {

using namespace std::chrono_literals;

// The height is 768 * canvas height / canvas width, brought up to an even number: 720x1280 gives
// 1365.33 and so 1366, and 768x1 gives 1 and so 2. A canvas too flat for even one row (3000x1
// gives 0.256) ends at 0, and a width of zero gives the largest 32-bit value.
TEST(PreviewSize, HeightKeepsTheCanvasShapeAt768WideInEvenRows)
{
    struct Case {
        Video canvas;
        std::uint32_t height;
    };
    const Case cases[] = {
        {{640, 360, 30}, 432},   {{1920, 1080, 60}, 432},    {{1280, 720, 30}, 432},       {{1280, 540, 30}, 324},
        {{2560, 1080, 30}, 324}, {{720, 1280, 30}, 1366},    {{1080, 1920, 30}, 1366},     {{768, 1, 30}, 2},
        {{3000, 1, 30}, 0},      {{1, 16384, 30}, 12582912}, {{0, 1080, 30}, 4294967295u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(preview_height(c.canvas), c.height) << c.canvas.width << "x" << c.canvas.height;
    }
}

// The divisor is fps / 20 in whole numbers, at least 1: 60 gives 3 and so 20 pictures a second, 50
// gives 2 and so 25, and 30 gives 1, which keeps all 30.
TEST(PreviewSize, TheDivisorKeepsPicturesToAboutTwentyASecond)
{
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {{60, 3}, {30, 1}, {50, 2}, {24, 1}, {1, 1}, {120, 6}};
    for (auto [fps, divisor] : cases) {
        EXPECT_EQ(preview_divisor(fps), divisor) << fps;
    }
}

// A frame as the library hands it: rows of `pitch` bytes, the picture's
// `width` RGBA pixels first, the rest of each row 0xEE; every picture byte
// says which frame it is, except the first of each row, which says the row
// (modulo 200, never 0xEE).
struct SyntheticFrame {
    std::vector<std::uint8_t> bytes;
    video_data data{};

    SyntheticFrame(std::uint8_t mark, std::uint32_t width, std::uint32_t height, std::uint32_t pitch)
        : bytes(static_cast<std::size_t>(pitch) * height, 0xEE)
    {
        for (std::uint32_t y = 0; y < height; ++y) {
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(y) * pitch, width * 4, mark);
            bytes[static_cast<std::size_t>(y) * pitch] = static_cast<std::uint8_t>(y % 200);
        }
        // The frame points into this object's own bytes, so the object has to outlive the callback
        // it is handed to.
        data.data[0] = bytes.data();
        data.linesize[0] = pitch;
        data.timestamp = 1000000000ULL + mark;
    }
};

// The library's registration as the engine makes it: what was asked, and
// the callback to drive by hand.
struct Registration {
    std::mutex mutex;
    bool registered = false;
    video_scale_info format{};
    void (*callback)(void*, video_data*) = nullptr;
    void* param = nullptr;
    int adds = 0;
    int removes = 0;
};
// The table holds plain function pointers, so the recording functions can't capture a Registration
// and find it here. It is one at a time: the last one given to recording_api().
Registration* g_registration = nullptr;

ObsApi recording_api(Registration& r)
{
    g_registration = &r;
    ObsApi api{};
    api.obs_add_raw_video_callback = [](const video_scale_info* format, void (*callback)(void*, video_data*),
                                        void* param) {
        std::lock_guard lock(g_registration->mutex);
        g_registration->registered = true;
        g_registration->format = *format;
        g_registration->callback = callback;
        g_registration->param = param;
        ++g_registration->adds;
    };
    api.obs_remove_raw_video_callback = [](void (*callback)(void*, video_data*), void* param) {
        std::lock_guard lock(g_registration->mutex);
        // A removal with another callback or param is counted but leaves the registration
        // standing, so a mismatch shows in the tests.
        if (callback == g_registration->callback && param == g_registration->param) {
            g_registration->registered = false;
        }
        ++g_registration->removes;
    };
    return api;
}

class PreviewFeedTest : public ::testing::Test {
protected:
    // The callback registered for `canvas`, with a channel nobody reads.
    void attach(Video canvas)
    {
        // The callback passes a frame on only while preview_on is set and a channel is there, so
        // both are in place before the first frame.
        m_shared->preview_on = true;
        m_shared->preview_feed.set_channel(m_channel);
        attach_preview(m_api, *m_shared, canvas, m_attached);
    }

    // Drives one frame through the registered callback; the frame's mark
    // when it reached the channel, -1 when it didn't.
    int drive(std::uint8_t mark, std::uint32_t pitch = PREVIEW_WIDTH * 4 + 64)
    {
        SyntheticFrame frame(mark, PREVIEW_WIDTH, m_registration.format.height, pitch);
        m_registration.callback(m_registration.param, &frame.data);
        // A frame that reached the channel fills it: the probe is refused.
        if (m_channel->offer(PreviewFrame{})) {
            // The probe went in, so no frame had. It is taken out again, or it would keep the next
            // frame from getting in.
            m_channel->receive();
            return -1;
        }
        auto got = m_channel->receive();
        m_last = *got;
        // Byte 0 holds the row number, so the mark is read from byte 1.
        return got->pixels.size() > 1 ? got->pixels[1] : -1;
    }

    EventBus m_bus = EventBus::create();
    std::shared_ptr<EngineShared> m_shared = std::make_shared<EngineShared>(m_bus);
    std::shared_ptr<PreviewChannel> m_channel = std::make_shared<PreviewChannel>();
    Registration m_registration;
    ObsApi m_api = recording_api(m_registration);
    bool m_attached = false;
    PreviewFrame m_last;
};

TEST_F(PreviewFeedTest, TheCallbackAsksFor768WideRgbaInPartialRangeBt709)
{
    // The canvas is 1280 wide, but the picture asked for is 768 by 768 * 540 / 1280 = 324: scaling
    // and conversion to RGBA are left to the library.
    attach(Video{1280, 540, 30});
    ASSERT_TRUE(m_attached);
    EXPECT_TRUE(m_registration.registered);
    EXPECT_EQ(m_registration.format.format, VIDEO_FORMAT_RGBA);
    EXPECT_EQ(m_registration.format.width, 768u);
    EXPECT_EQ(m_registration.format.height, 324u);
    EXPECT_EQ(m_registration.format.range, VIDEO_RANGE_PARTIAL);
    EXPECT_EQ(m_registration.format.colorspace, VIDEO_CS_709);
    // The library gets a bare pointer, which doesn't keep the shared state alive: the registration
    // has to be removed before that state goes.
    EXPECT_EQ(m_registration.param, m_shared.get());

    // Attached again (a new canvas), the old registration goes first.
    attach(Video{720, 1280, 30});
    EXPECT_EQ(m_registration.adds, 2);
    EXPECT_EQ(m_registration.removes, 1);
    EXPECT_EQ(m_registration.format.height, 1366u);
    detach_preview(m_api, *m_shared, m_attached);
    EXPECT_FALSE(m_attached);
    EXPECT_FALSE(m_registration.registered);
    // Detached twice, the library is asked once.
    detach_preview(m_api, *m_shared, m_attached);
    EXPECT_EQ(m_registration.removes, 2);
}

TEST_F(PreviewFeedTest, OneFrameInThreeIsTakenAt60FpsAndEveryOneAt30)
{
    struct Case {
        std::uint32_t fps;
        std::vector<int> taken;
    };
    const Case cases[] = {
        {60, {0, 3, 6, 9}},
        {30, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {50, {0, 2, 4, 6, 8, 10}},
    };
    for (const auto& c : cases) {
        attach(Video{1920, 1080, c.fps});
        std::vector<int> taken;
        // drive() empties the channel after each frame, so no frame is missed for lack of room and
        // the divisor alone decides: 2 at 50 fps takes frames 0, 2, 4 and so on.
        for (std::uint8_t i = 0; i < 12; ++i) {
            if (drive(i) >= 0) {
                taken.push_back(i);
            }
        }
        EXPECT_EQ(taken, c.taken) << c.fps << " fps";
    }
}

TEST_F(PreviewFeedTest, RowsAreCopiedWithoutTheLibrarysPaddingWithTheirSizeAndFrameTime)
{
    attach(Video{640, 360, 30});
    // These are 3072, 3136 and 6144 bytes: no padding, 64 bytes of it, and as much again as the
    // picture's row.
    for (std::uint32_t pitch : {PREVIEW_WIDTH * 4, PREVIEW_WIDTH * 4 + 64, PREVIEW_WIDTH * 4 * 2}) {
        ASSERT_EQ(drive(7, pitch), 7) << pitch;
        ASSERT_EQ(m_last.width, 768u);
        ASSERT_EQ(m_last.height, 432u);
        EXPECT_EQ(m_last.timestamp, 1000000007ULL);
        ASSERT_EQ(m_last.pixels.size(), 768u * 432u * 4u);
        // The mark is 7 and the row bytes stay below 200, so a 0xEE (238) could only come from the
        // padding.
        EXPECT_EQ(std::count(m_last.pixels.begin(), m_last.pixels.end(), 0xEE), 0) << pitch;
        for (std::uint32_t y = 0; y < 432; ++y) {
            ASSERT_EQ(m_last.pixels[static_cast<std::size_t>(y) * 768 * 4], static_cast<std::uint8_t>(y % 200)) << y;
        }
    }
    // A row shorter than the picture is no frame to copy.
    EXPECT_EQ(drive(8, PREVIEW_WIDTH * 4 - 4), -1);
}

TEST_F(PreviewFeedTest, NothingIsCopiedWhileThePreviewIsOffOrWithoutAChannel)
{
    attach(Video{640, 360, 30});
    m_shared->preview_on = false;
    EXPECT_EQ(drive(1), -1);
    m_shared->preview_on = true;
    EXPECT_EQ(drive(2), 2);
    m_shared->preview_feed.set_channel(nullptr);
    SyntheticFrame frame(3, PREVIEW_WIDTH, 432, PREVIEW_WIDTH * 4);
    m_registration.callback(m_registration.param, &frame.data);
    // The offer succeeds only when the channel has room, so frame 3 didn't reach the channel that
    // was taken away.
    EXPECT_TRUE(m_channel->offer(PreviewFrame{}));
    // An absent frame is ignored.
    m_registration.callback(m_registration.param, nullptr);
}

TEST_F(PreviewFeedTest, WithTheEncoderHeldAFrameWaitsTheOthersAreDroppedAndTheWaitingOneIsEncodedNext)
{
    testing::Gate hold;
    std::mutex mutex;
    std::vector<int> encoded;
    // Runs on the preview thread, so the list is kept under the mutex. The mark is noted before
    // the wait at the gate, which lets the test see that frame 1 is inside while it is held. The
    // answer is one byte, the mark, in place of a JPEG, so the newest picture tells which frame it
    // came from.
    auto encoder = [&](const PreviewFrame& f) -> std::optional<std::vector<std::uint8_t>> {
        int mark = f.pixels.at(1);
        {
            std::lock_guard lock(mutex);
            encoded.push_back(mark);
        }
        if (mark == 1) {
            hold.pass();
        }
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(mark)};
    };
    auto encoded_now = [&] {
        std::lock_guard lock(mutex);
        return encoded;
    };
    m_shared->preview_on = true;
    start_preview_thread(m_shared, encoder);
    attach_preview(m_api, *m_shared, Video{640, 360, 30}, m_attached);
    // drive() won't do here: it takes frames out of the fixture's channel, and these have to be
    // left for the thread.
    auto send = [&](std::uint8_t mark) {
        SyntheticFrame frame(mark, PREVIEW_WIDTH, 432, PREVIEW_WIDTH * 4);
        m_registration.callback(m_registration.param, &frame.data);
    };

    send(1);
    ASSERT_TRUE(testing::wait_until([&] { return encoded_now() == std::vector<int>{1}; }));
    // Frame 1 is being encoded: 2 waits, 3 and 4 find the room taken.
    send(2);
    send(3);
    send(4);
    EXPECT_EQ(m_shared->preview_frame(), nullptr);
    hold.open();
    // Picture 2 has to be out before 5 is sent. Until frame 2 has left the channel, 5 could find
    // the room taken and be dropped like 3 and 4.
    ASSERT_TRUE(testing::wait_until([&] {
        auto newest = m_shared->preview_frame();
        return newest != nullptr && *newest == std::vector<std::uint8_t>{2};
    }));
    send(5);
    ASSERT_TRUE(testing::wait_until([&] { return encoded_now().size() >= 3; }));
    EXPECT_EQ(encoded_now(), (std::vector<int>{1, 2, 5}));
    // The encoder notes a mark before it returns the picture, so a third mark in the list doesn't
    // yet mean that picture 5 can be read.
    ASSERT_TRUE(testing::wait_until([&] { return *m_shared->preview_frame() == std::vector<std::uint8_t>{5}; }));

    // Closed, the thread ends and later frames go nowhere.
    stop_preview_thread(*m_shared);
    send(6);
    EXPECT_EQ(encoded_now(), (std::vector<int>{1, 2, 5}));
    EXPECT_EQ(*m_shared->preview_frame(), std::vector<std::uint8_t>{5});
}

// A picture of four coloured quarters, alpha as given.
PreviewFrame quarters(std::uint32_t width, std::uint32_t height, std::uint8_t alpha)
{
    PreviewFrame f;
    f.width = width;
    f.height = height;
    f.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    const std::array<std::array<std::uint8_t, 3>, 4> colours = {
        {{200, 30, 40}, {20, 180, 60}, {30, 60, 220}, {240, 240, 240}}};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // The lower half adds 2 and the right half adds 1: in a 768x432 picture (600, 300) is
            // in both, so it takes colour 3, the light grey.
            const auto& c = colours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
            std::uint8_t* p = f.pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
            p[0] = c[0];
            p[1] = c[1];
            p[2] = c[2];
            p[3] = alpha;
        }
    }
    return f;
}

TEST(PreviewJpeg, IsABaselineJfif102FileWithSquarePixelsQuality72TablesAnd420)
{
    auto file = encode_preview_jpeg(quarters(768, 432, 255));
    ASSERT_TRUE(file.has_value());
    ASSERT_GE(file->size(), 4u);
    // 0xFF 0xD9 is the JPEG end marker, which a file cut short would lack.
    EXPECT_EQ((*file)[file->size() - 2], 0xFF);
    EXPECT_EQ((*file)[file->size() - 1], 0xD9);
    auto h = testing::read_jpeg_header(*file);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->width, 768);
    EXPECT_EQ(h->height, 432);
    testing::expect_preview_format(*h);
}

TEST(PreviewJpeg, DecodesToTheFramesColoursAndIgnoresAlpha)
{
    // Alpha 255 and alpha 0 have to give the same bytes. If alpha were applied to the colours, the
    // second picture would differ.
    auto opaque = encode_preview_jpeg(quarters(768, 432, 255));
    auto clear = encode_preview_jpeg(quarters(768, 432, 0));
    ASSERT_TRUE(opaque && clear);
    EXPECT_EQ(*opaque, *clear);
    auto picture = testing::decode_jpeg(*opaque);
    ASSERT_TRUE(picture.has_value());
    ASSERT_EQ(picture->width, 768);
    ASSERT_EQ(picture->height, 432);
    // The points lie at least 84 pixels from the lines between the quarters (300 - 216), where
    // JPEG blocks mix neighbouring colours. The coding is lossy in flat areas too, hence the
    // tolerance of 6.
    const std::pair<std::array<int, 2>, std::array<int, 3>> looks[] = {
        {{100, 100}, {200, 30, 40}},
        {{600, 100}, {20, 180, 60}},
        {{100, 300}, {30, 60, 220}},
        {{600, 300}, {240, 240, 240}},
    };
    for (const auto& [at, colour] : looks) {
        auto got = picture->at(at[0], at[1]);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(got[i], colour[i], 6) << at[0] << "," << at[1] << " channel " << i;
        }
    }
}

TEST(PreviewJpeg, APictureLargerThanTheFirstBufferComesOutWhole)
{
    // Noise does not compress: a portrait picture of it is far above 64 KiB.
    PreviewFrame f;
    f.width = 768;
    f.height = 1366;
    f.pixels.resize(768u * 1366u * 4u);
    // A fixed start gives the same noise in each run. The top byte is used because the low bits of
    // such a generator soon repeat.
    std::uint32_t state = 12345;
    for (auto& b : f.pixels) {
        state = state * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(state >> 24);
    }
    auto file = encode_preview_jpeg(f);
    ASSERT_TRUE(file.has_value());
    EXPECT_GT(file->size(), 64u * 1024u);
    auto picture = testing::decode_jpeg(*file);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, 768);
    EXPECT_EQ(picture->height, 1366);
}

TEST(PreviewJpeg, AFrameShortOfItsPixelsOrOfNoSizeIsNotEncoded)
{
    auto short_one = quarters(768, 432, 255);
    // One byte too few is enough for a refusal: the encoder would otherwise have to read past the
    // end of the pixels.
    short_one.pixels.resize(short_one.pixels.size() - 1);
    EXPECT_FALSE(encode_preview_jpeg(short_one).has_value());
    EXPECT_FALSE(encode_preview_jpeg(PreviewFrame{{}, 0, 0}).has_value());
    // JPEG keeps each side in 16 bits, at most 65535. All 280000 bytes are there, so only the
    // height can be the reason for refusing this frame.
    PreviewFrame too_tall;
    too_tall.width = 1;
    too_tall.height = 70000;
    too_tall.pixels.resize(4u * 70000u);
    EXPECT_FALSE(encode_preview_jpeg(too_tall).has_value());
}

}  // namespace
}  // namespace vantore
