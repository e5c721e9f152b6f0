#pragma once

// The Studio page's picture of what the engine renders: the rendering
// library hands a 768-wide RGBA copy of the program to a callback on its
// own video thread, which copies the rows and offers them, never waiting, to
// the thread "obs-preview"; that thread encodes each as a JPEG file and makes
// it the newest picture of `EngineShared`. The callback is registered only
// while the preview is shown: reading frames back costs the library a lot.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "studio_engine/collection.h"

// The library's frame as its callback receives it.
struct video_data;

namespace vantore {

struct EngineShared;
struct ObsApi;

// Every picture is this many pixels wide.
inline constexpr std::uint32_t PREVIEW_WIDTH = 768;

// The picture's height for a canvas: the canvas's shape at 768 wide,
// rounded to an even number of rows.
std::uint32_t preview_height(const Video& canvas);

// One picture is taken out of this many frames of the canvas: about 20 a
// second at most above 30 fps, every frame at 30 fps and below.
std::uint32_t preview_divisor(std::uint32_t fps);

// One frame on its way to the encoder: `height` rows of `width` RGBA
// pixels, each row right after the previous one.
struct PreviewFrame {
    std::vector<std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // When the library made the frame, in nanoseconds of the monotonic clock.
    std::uint64_t timestamp = 0;
};

// Room for one frame between the callback and the encoder. A frame offered
// while one already waits is dropped, so the sender never waits and the
// pictures keep their order.
class PreviewChannel {
public:
    // False when the frame was dropped: one waits already, or the channel
    // is closed.
    bool offer(PreviewFrame frame);
    // The waiting frame, waiting for one to come; none once closed.
    std::optional<PreviewFrame> receive();
    void close();

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::optional<PreviewFrame> m_waiting;
    bool m_closed = false;
};

// What the callback reads on every frame: where to send it, how large the
// pictures are, and which frames to take. Each part under its own short
// lock.
class PreviewFeed {
public:
    // The channel to the encoder thread; none when there is none.
    std::shared_ptr<PreviewChannel> channel() const;
    void set_channel(std::shared_ptr<PreviewChannel> channel);

    // Set when the callback is registered; the counting starts again.
    void set_format(std::uint32_t width, std::uint32_t height, std::uint32_t divisor);

    struct Size {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    // Counts one frame: the picture size when this frame is to be taken,
    // none when it is skipped or no size is set.
    std::optional<Size> count_frame();

private:
    mutable std::mutex m_channel_mutex;
    std::shared_ptr<PreviewChannel> m_channel;
    std::mutex m_format_mutex;
    Size m_size;
    std::uint32_t m_divisor = 1;
    std::uint64_t m_counted = 0;
};

// The JPEG file of a frame (baseline JFIF 1.02, square pixels, quality 72,
// 4:2:0, standard Huffman tables); none when the frame is short of its
// pixels, too large or the encoder fails.
std::optional<std::vector<std::uint8_t>> encode_preview_jpeg(const PreviewFrame& frame);

using PreviewEncoder = std::function<std::optional<std::vector<std::uint8_t>>(const PreviewFrame&)>;

// The raw video callback; `param` is the engine's `EngineShared`. Runs on
// the library's video thread: two short locks and one copy, never a wait.
void on_preview_frame(void* param, video_data* frame);

// The body of the thread "obs-preview": encodes each frame received and
// makes it the newest picture; returns once the channel is closed. A frame
// that can't be encoded is dropped.
void encode_preview_frames(std::shared_ptr<PreviewChannel> frames, std::shared_ptr<EngineShared> shared,
                           PreviewEncoder encode = encode_preview_jpeg);

// Makes the channel, starts "obs-preview" on it and hands the callback its
// sending side. A thread the system refuses is logged; the preview then
// stays without pictures.
void start_preview_thread(const std::shared_ptr<EngineShared>& shared, PreviewEncoder encode = encode_preview_jpeg);
// Takes the channel away from the callback and closes it: the thread ends.
void stop_preview_thread(EngineShared& shared);

// Registers the callback for the canvas (taking away an earlier
// registration first); sets `attached`.
void attach_preview(const ObsApi& api, EngineShared& shared, const Video& canvas, bool& attached);
// Removes the callback when it is registered; clears `attached`. Once it
// returns, the library no longer calls it.
void detach_preview(const ObsApi& api, EngineShared& shared, bool& attached);

}  // namespace vantore
