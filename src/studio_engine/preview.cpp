/*
 * Turns rendered frames into JPEG pictures across two threads. The library's video thread runs
 * on_preview_frame, which copies a chosen frame into the one-place PreviewChannel; the preview
 * thread takes it out, encodes it and stores the file in EngineShared. The two threads meet only
 * through that channel, PreviewFeed and EngineShared, and no lock is held while a frame is copied
 * or encoded. Pictures flow only while preview_on is set, a channel is in place and the callback
 * is attached; if one is lacking, frames are passed over.
 */
#include "studio_engine/preview.h"

// libjpeg's header needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <limits>
#include <string>
#include <utility>

#include "core/threads.h"
#include "logging/log.h"
#include "platform/obs_api.h"
#include "studio_engine/engine_front.h"

namespace vantore {

namespace {

constexpr std::string_view LOG = "studio_engine";

constexpr int JPEG_QUALITY = 72;
constexpr unsigned long JPEG_FIRST_BUFFER = 64 * 1024;
// The file format holds 16-bit sizes.
constexpr std::uint32_t MAX_JPEG_SIDE = 65535;

// libjpeg reports a fault by calling error_exit, which must not return:
// it jumps back to where the encoding began.
struct JpegErrors {
    // Has to stay the first member: libjpeg knows only this part, and jpeg_fault casts its address
    // back to the whole JpegErrors to reach the jump buffer.
    jpeg_error_mgr manager;
    std::jmp_buf back;
};

[[noreturn]] void jpeg_fault(j_common_ptr info)
{
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    std::longjmp(errors->back, 1);
}

// Replaces libjpeg's own handler, which can print warnings to stderr.
void jpeg_quiet(j_common_ptr, int) {}

// One encoding's state. It lives in the caller's frame, not in the frame
// that libjpeg jumps back to, so nothing it holds is left unspecified by the
// jump.
struct JpegJob {
    jpeg_compress_struct info{};
    JpegErrors errors{};
    unsigned char* first = nullptr;  // the caller's first buffer
    unsigned char* target = nullptr;  // the newest buffer: the first, or a larger one from libjpeg
    // Holds the first buffer's capacity when encoding begins and the file's length once it has
    // finished.
    unsigned long size = 0;
};

// Encodes into `job.target`, which starts as `job.first`. False on a fault.
bool compress_rgba(JpegJob& job, const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height)
{
    jpeg_compress_struct& info = job.info;
    info.err = jpeg_std_error(&job.errors.manager);
    job.errors.manager.error_exit = jpeg_fault;
    job.errors.manager.emit_message = jpeg_quiet;
    // Returns 0 when first called and 1 when jpeg_fault jumps back here. The jump skips
    // destructors, so no object that needs one may be created in this function below this point.
    if (setjmp(job.errors.back) != 0) {
        jpeg_destroy_compress(&job.info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &job.target, &job.size);

    info.image_width = width;
    info.image_height = height;
    info.input_components = 4;
    info.in_color_space = JCS_EXT_RGBA;
    // Derives its defaults from in_color_space, so that is set before it; it also resets the
    // fields that follow, so the choices below have to come after it.
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, JCS_YCbCr);
    jpeg_set_quality(&info, JPEG_QUALITY, TRUE);
    info.optimize_coding = FALSE;
    info.restart_interval = 0;
    info.write_JFIF_header = TRUE;
    info.JFIF_major_version = 1;
    info.JFIF_minor_version = 2;
    info.density_unit = 0;
    info.X_density = 1;
    info.Y_density = 1;
    // Chroma at half the resolution both ways.
    info.comp_info[0].h_samp_factor = 2;
    info.comp_info[0].v_samp_factor = 2;
    info.comp_info[1].h_samp_factor = 1;
    info.comp_info[1].v_samp_factor = 1;
    info.comp_info[2].h_samp_factor = 1;
    info.comp_info[2].v_samp_factor = 1;

    jpeg_start_compress(&info, TRUE);
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    while (info.next_scanline < info.image_height) {
        // libjpeg's row type isn't const, though the encoder only reads the row. Each write moves
        // next_scanline on by one, which picks the next row and ends the loop.
        auto* row = const_cast<JSAMPROW>(pixels + stride * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

}  // namespace

// A 1920x1080 canvas gives 1080 * 768 / 1920 * 0.5 = 216, doubled to 432 rows; rounding the half
// is what keeps the result even. A canvas of width 0 divides to infinity, which the upper limit
// catches, or to NaN when the height is 0 too, which the negated comparison turns into 0.
std::uint32_t preview_height(const Video& canvas)
{
    // In single precision, as the pictures have always been sized.
    float half =
        static_cast<float>(canvas.height) * static_cast<float>(PREVIEW_WIDTH) / static_cast<float>(canvas.width) * 0.5F;
    double rows = 2.0 * static_cast<double>(std::round(half));
    if (!(rows > 0)) {
        return 0;
    }
    if (rows >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(rows);
}

std::uint32_t preview_divisor(std::uint32_t fps)
{
    // Whole division: 60 fps gives 3, so 20 pictures a second; 30 gives 1; 10 gives 0, which is
    // raised to 1.
    return std::max<std::uint32_t>(1, fps / 20);
}

bool PreviewChannel::offer(PreviewFrame frame)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_waiting) {
            return false;
        }
        m_waiting = std::move(frame);
    }
    m_arrived.notify_one();
    return true;
}

std::optional<PreviewFrame> PreviewChannel::receive()
{
    std::unique_lock lock(m_mutex);
    m_arrived.wait(lock, [this] { return m_closed || m_waiting.has_value(); });
    // Closing wins over a waiting frame, so the encoder thread ends without another picture to
    // encode.
    if (m_closed) {
        return std::nullopt;
    }
    std::optional<PreviewFrame> frame = std::move(m_waiting);
    // Moving out of an optional leaves it engaged. Without the reset, offer would see a frame
    // still waiting and drop each one after it.
    m_waiting.reset();
    return frame;
}

void PreviewChannel::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_waiting.reset();
    }
    m_arrived.notify_all();
}

std::shared_ptr<PreviewChannel> PreviewFeed::channel() const
{
    // The caller gets its own reference, so the channel stays alive through an offer even if
    // stop_preview_thread takes it out of the feed meanwhile.
    std::lock_guard lock(m_channel_mutex);
    return m_channel;
}

void PreviewFeed::set_channel(std::shared_ptr<PreviewChannel> channel)
{
    std::lock_guard lock(m_channel_mutex);
    m_channel = std::move(channel);
}

void PreviewFeed::set_format(std::uint32_t width, std::uint32_t height, std::uint32_t divisor)
{
    std::lock_guard lock(m_format_mutex);
    m_size = Size{width, height};
    // Keeps the remainder in count_frame from dividing by zero.
    m_divisor = std::max<std::uint32_t>(1, divisor);
    m_counted = 0;
}

std::optional<PreviewFeed::Size> PreviewFeed::count_frame()
{
    std::lock_guard lock(m_format_mutex);
    // With a divisor of 3, frames 0, 3 and 6 are taken. Skipped frames are counted too, or the
    // count would stick at the first skipped one.
    bool take = m_counted % m_divisor == 0;
    ++m_counted;
    if (!take || m_size.width == 0) {
        return std::nullopt;
    }
    return m_size;
}

std::optional<std::vector<std::uint8_t>> encode_preview_jpeg(const PreviewFrame& frame)
{
    if (frame.width == 0 || frame.height == 0 || frame.width > MAX_JPEG_SIDE || frame.height > MAX_JPEG_SIDE) {
        return std::nullopt;
    }
    // Dividing instead of multiplying can't overflow. A 768x432 frame needs 1327104 bytes; one
    // byte less divides down to 431 rows and is refused.
    if (frame.pixels.size() / 4 / frame.width < frame.height) {
        return std::nullopt;
    }
    JpegJob job;
    job.first = static_cast<unsigned char*>(std::malloc(JPEG_FIRST_BUFFER));
    if (job.first == nullptr) {
        return std::nullopt;
    }
    job.target = job.first;
    job.size = JPEG_FIRST_BUFFER;
    std::optional<std::vector<std::uint8_t>> file;
    if (compress_rgba(job, frame.pixels.data(), frame.width, frame.height)) {
        file.emplace(job.target, job.target + job.size);
    }
    // When the file outgrows the first buffer, libjpeg moves to one it allocates and leaves the
    // caller's alone, so both are freed here. The comparison prevents freeing the same buffer
    // twice.
    if (job.target != job.first) {
        std::free(job.target);
    }
    std::free(job.first);
    return file;
}

void on_preview_frame(void* param, video_data* frame)
{
    auto* shared = static_cast<EngineShared*>(param);
    if (frame == nullptr || shared == nullptr || !shared->preview_on.load(std::memory_order_relaxed)) {
        return;
    }
    auto channel = shared->preview_feed.channel();
    if (channel == nullptr) {
        return;
    }
    auto size = shared->preview_feed.count_frame();
    if (!size || frame->data[0] == nullptr) {
        return;
    }
    // A picture too tall for the encoder is not worth copying.
    const std::size_t row = static_cast<std::size_t>(size->width) * 4;
    if (frame->linesize[0] < row || size->height > MAX_JPEG_SIDE) {
        return;
    }
    PreviewFrame copy;
    copy.width = size->width;
    copy.height = size->height;
    copy.timestamp = frame->timestamp;
    copy.pixels.resize(row * size->height);
    for (std::uint32_t i = 0; i < size->height; ++i) {
        // The library's rows may be padded: the source steps by linesize, the copy by the bare row
        // length, which leaves the rows packed as PreviewFrame requires.
        std::memcpy(copy.pixels.data() + row * i, frame->data[0] + static_cast<std::size_t>(frame->linesize[0]) * i,
                    row);
    }
    channel->offer(std::move(copy));
}

void encode_preview_frames(std::shared_ptr<PreviewChannel> frames, std::shared_ptr<EngineShared> shared,
                           PreviewEncoder encode)
{
    while (auto frame = frames->receive()) {
        auto file = encode(*frame);
        if (!file) {
            continue;
        }
        shared->set_preview_frame(std::make_shared<const std::vector<std::uint8_t>>(std::move(*file)));
    }
}

void start_preview_thread(const std::shared_ptr<EngineShared>& shared, PreviewEncoder encode)
{
    auto channel = std::make_shared<PreviewChannel>();
    bool started = start_named_thread("obs-preview", [channel, shared, encode = std::move(encode)]() mutable {
        encode_preview_frames(std::move(channel), std::move(shared), std::move(encode));
    });
    if (!started) {
        log_warn(LOG, "engine: the preview thread didn't start");
        return;
    }
    // Published only once the thread runs, so frames are never offered to a channel without a
    // reader. This replaces an earlier channel without closing it, so stop_preview_thread has to
    // come first when a preview thread is already running.
    shared->preview_feed.set_channel(std::move(channel));
}

void stop_preview_thread(EngineShared& shared)
{
    auto channel = shared.preview_feed.channel();
    // Later callbacks find no channel, and one that already holds it has its offer refused after
    // the close. The thread isn't joined, so it may still be finishing a picture when this
    // returns.
    shared.preview_feed.set_channel(nullptr);
    if (channel != nullptr) {
        channel->close();
    }
}

void attach_preview(const ObsApi& api, EngineShared& shared, const Video& canvas, bool& attached)
{
    detach_preview(api, shared, attached);
    std::uint32_t height = preview_height(canvas);
    // Set after the old callback is gone and before the new one is registered, since the video
    // thread may call it at once and sizes its copy from this format.
    shared.preview_feed.set_format(PREVIEW_WIDTH, height, preview_divisor(canvas.fps));
    video_scale_info format{};
    format.format = VIDEO_FORMAT_RGBA;
    format.width = PREVIEW_WIDTH;
    format.height = height;
    format.range = VIDEO_RANGE_PARTIAL;
    format.colorspace = VIDEO_CS_709;
    api.obs_add_raw_video_callback(&format, on_preview_frame, &shared);
    attached = true;
}

void detach_preview(const ObsApi& api, EngineShared& shared, bool& attached)
{
    if (!attached) {
        return;
    }
    // The library finds the registration by callback and parameter together, so both must match
    // those given in attach_preview.
    api.obs_remove_raw_video_callback(on_preview_frame, &shared);
    attached = false;
}

}  // namespace vantore
