/*
 * Turns start at log-in on and off by keeping one desktop entry in the user's autostart folder,
 * read and written as a GLib key file. The entry's path is worked out from the environment when
 * the object is created and stays fixed for its life. Turning off rewrites the entry as hidden and
 * doesn't delete it; a missing, hidden or unparseable entry reads as off. No state is cached, so a
 * change made by the desktop shows at the next query.
 */
#include "platform/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <glib.h>

#include "core/text.h"
#include "platform/glib_ptr.h"

namespace vantore {

namespace {

constexpr const char* ENTRY_FILE = "org.quorvane.vantore.desktop";
constexpr const char* GROUP = "Desktop Entry";

// One argument of an Exec line: quoted, with the characters that stay special
// inside quotes escaped, and percent signs doubled so that the desktop does
// not take them for field codes.
std::string quote_exec_argument(const std::string& arg)
{
    std::string out = "\"";
    for (char c : arg) {
        // These backslashes belong to the Exec line. The key file escapes backslashes once more
        // when it stores the string, so a\b becomes a\\b here and a\\\\b on disk.
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Goes through the bytes as unsigned char: where char is signed, a UTF-8 byte such as 0xC3 would
// be negative and count as below 0x20. Tab and newline are caught, a space (0x20) passes.
bool has_control_characters(const std::string& text)
{
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

class XdgAutostart final : public Autostart {
public:
    XdgAutostart(std::filesystem::path entry, std::filesystem::path program)
        : m_entry(std::move(entry)), m_program(std::move(program))
    {}

    Result<bool> is_enabled() override
    {
        std::error_code ec;
        // A missing file and a failed look-up both give false; only ec tells them apart. Missing
        // means off, while a failure must not pass for off.
        if (!std::filesystem::exists(m_entry, ec)) {
            if (ec) {
                return fail(format("Couldn't read the start-at-log-in entry: {}", ec.message()));
            }
            return false;
        }
        GKeyFilePtr file(g_key_file_new());
        GError* raw = nullptr;
        if (!g_key_file_load_from_file(file.get(), m_entry.c_str(), G_KEY_FILE_NONE, &raw)) {
            GErrorPtr error(raw);
            // Trouble reading the file, such as missing permission, is reported. Parse errors come
            // in the key file's own error domain and go on to the return below.
            if (error->domain == G_FILE_ERROR) {
                return fail(format("Couldn't read the start-at-log-in entry: {}", error->message));
            }
            // The desktop skips an entry it can't parse, so it doesn't start anything.
            return false;
        }
        if (!g_key_file_has_group(file.get(), GROUP)) {
            return false;
        }
        // Hidden=true settles it before the second key is looked at. With neither key present the
        // defaults make the entry count as on.
        if (flag(file.get(), "Hidden", false)) {
            return false;
        }
        return flag(file.get(), "X-GNOME-Autostart-enabled", true);
    }

    Result<void> enable() override { return write_entry(true, "Couldn't turn on start at log-in: {}"); }

    Result<void> disable() override
    {
        std::error_code ec;
        // Only a certain absence ends here. If the look-up itself fails, the write is still tried
        // and its outcome is what the caller gets.
        if (!std::filesystem::exists(m_entry, ec) && !ec) {
            return ok();
        }
        return write_entry(false, "Couldn't turn off start at log-in: {}");
    }

private:
    // A missing key and a value that isn't a boolean both set the error and give the fallback:
    // Hidden=maybe reads as not hidden. The returned FALSE alone couldn't be told from a real
    // false.
    static bool flag(GKeyFile* file, const char* key, bool fallback)
    {
        GError* raw = nullptr;
        gboolean value = g_key_file_get_boolean(file, GROUP, key, &raw);
        if (raw != nullptr) {
            g_error_free(raw);
            return fallback;
        }
        return value != FALSE;
    }

    // Writes the whole entry at once: GLib writes a temporary file beside it
    // and renames it, so a failure never leaves half an entry behind.
    Result<void> write_entry(bool enabled, std::string_view failure)
    {
        std::string program = m_program.string();
        // Checked before the folder is made, so a refused path leaves the disk untouched.
        if (has_control_characters(program)) {
            return fail(format(failure, "the program's path can't be written into the entry"));
        }
        std::error_code ec;
        std::filesystem::create_directories(m_entry.parent_path(), ec);
        if (ec) {
            return fail(format(failure, ec.message()));
        }
        // Built from nothing, not merged with the file on disk: keys added by hand or by the
        // desktop are gone after a write.
        GKeyFilePtr file(g_key_file_new());
        g_key_file_set_string(file.get(), GROUP, "Type", "Application");
        g_key_file_set_string(file.get(), GROUP, "Version", "1.0");
        g_key_file_set_string(file.get(), GROUP, "Name", "Quorvane VANTORE");
        g_key_file_set_string(file.get(), GROUP, "Comment", "Starts VANTORE in the tray");
        std::string exec = quote_exec_argument(program) + " --minimized";
        g_key_file_set_string(file.get(), GROUP, "Exec", exec.c_str());
        g_key_file_set_boolean(file.get(), GROUP, "Terminal", FALSE);
        // The two switches are written as opposites, since is_enabled() reads on only when neither
        // says off. Enabling must therefore reset both.
        g_key_file_set_boolean(file.get(), GROUP, "Hidden", enabled ? FALSE : TRUE);
        g_key_file_set_boolean(file.get(), GROUP, "X-GNOME-Autostart-enabled", enabled ? TRUE : FALSE);
        GError* raw = nullptr;
        if (!g_key_file_save_to_file(file.get(), m_entry.c_str(), &raw)) {
            GErrorPtr error(raw);
            return fail(format(failure, error->message));
        }
        return ok();
    }

    std::filesystem::path m_entry;
    // Goes into the entry when turning off as well as on. An entry already on disk isn't compared
    // with it.
    std::filesystem::path m_program;
};

}  // namespace

Result<std::filesystem::path> autostart_entry_path()
{
    // A relative $XDG_CONFIG_HOME is invalid and must be ignored.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // An empty value fails this test too, as its first character is the terminator, so it falls
    // back to HOME like an unset one.
    if (config != nullptr && config[0] == '/') {
        return std::filesystem::path(config) / "autostart" / ENTRY_FILE;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".config" / "autostart" / ENTRY_FILE;
    }
    return fail("Start at log-in isn't available: your home folder is unknown.");
}

Result<std::filesystem::path> current_program_path()
{
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return fail("Start at log-in isn't available: the program's own path is unknown.", ec.message());
    }
    return path;
}

Result<std::unique_ptr<Autostart>> create_autostart(const std::filesystem::path& program)
{
    TRY_ASSIGN(auto entry, autostart_entry_path());
    return std::unique_ptr<Autostart>(std::make_unique<XdgAutostart>(std::move(entry), program));
}

}  // namespace vantore
