/*
 * Checks the report, and the process and mount readers beneath it, against a fake root folder
 * filled with hand-written /proc files. The wait hook stands in for the half-second sleep: tests
 * change the fake files inside it, so the second scan sees known differences without real time
 * passing. Volumes are sized by a function passed in, which keeps the disk results independent of
 * the machine running the tests. Some tests call the process reader directly, where only naming or
 * parsing matters.
 */
#include "sysmon/process_report.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sysmon/fixture_test_support.h"

namespace vantore {
namespace {

using sysmon_test::FakeRoot;

// The fixture gives memory in pages and the report gives bytes, so expected values are scaled by
// the page size of the machine running the test.
const std::uint64_t PAGE = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));

// One fake process with its CPU ticks at the first and second scan. The page count is the same in
// both, so only the CPU figure depends on the wait.
struct Proc {
    unsigned pid;
    std::string exe;  // link target
    unsigned long long ticks_before;
    unsigned long long ticks_after;
    unsigned long long pages;
};

// A report over a fake root: the processes' ticks move between the two scans
// while 4 cores pass 100 ticks each (400 machine ticks).
json report(const FakeRoot& root, const std::vector<Proc>& procs, sysmon::SpaceReader space = {})
{
    // Against the values written in the wait hook the fields grow by 100, 100 and 200, which makes
    // the 400 machine ticks: one process tick is worth 0.25 percent.
    root.cpu_stat(1000, 1000, 8000, 0, 4);
    root.meminfo(8'000'000, 2'000'000);
    for (const auto& p : procs) {
        // All processes share the comm "comm", so a group can only get its expected name from the
        // executable link.
        root.process(p.pid, "comm", p.ticks_before, p.pages, p.exe);
    }
    ReportOptions o;
    o.root = root.path();
    // The hook captures by reference, which holds because list_top_processes runs it before this
    // function returns. The machine's counters and the processes must both move here, or no load
    // would be measured.
    o.wait = [&] {
        root.cpu_stat(1100, 1100, 8200, 0, 4);
        for (const auto& p : procs) {
            root.process(p.pid, "comm", p.ticks_after, p.pages, p.exe);
        }
    };
    // The default sizes every volume alike at 100 total and 40 free, so a test that passes no
    // function of its own sees only which mounts were chosen.
    o.space = space ? space : [](const std::filesystem::path& p) -> std::optional<sysmon::DiskSpace> {
        return sysmon::DiskSpace{p.string(), 100, 40};
    };
    return list_top_processes(o);
}

TEST(ProcessReport, GroupsProcessesByName)
{
    // The three chrome processes gain 2 + 3 + 1 = 6 ticks, and 6 of 400 is 1.5 percent. Their
    // start values differ so that a mix-up of total and gained ticks would show. The other two
    // gain nothing but differ in memory, which gives the second list a different leader.
    FakeRoot root;
    // chrome at 2, 3 and 1 % of one core (of 100 ticks per core) on 4 cores.
    json r = report(root, {{1, "/opt/google/chrome/chrome.exe", 0, 2, 10},
                           {2, "/opt/google/chrome/chrome.exe", 50, 53, 20},
                           {3, "/opt/google/chrome/chrome.exe", 7, 8, 30},
                           {4, "/tmp/a.exe.exe", 0, 0, 1000},
                           {5, "/usr/bin/Setup.EXE", 0, 0, 5}});
    ASSERT_GE(r["by_cpu"].size(), 1U);
    const json& chrome = r["by_cpu"][0];
    EXPECT_EQ(chrome["name"], "chrome");
    EXPECT_FLOAT_EQ(chrome["cpu"].get<float>(), 1.5F);
    EXPECT_EQ(chrome["count"], 3);
    EXPECT_EQ(chrome["mem"], 60 * PAGE);

    // Fewer than five groups: all of them, in both lists.
    EXPECT_EQ(r["by_cpu"].size(), 3U);
    ASSERT_EQ(r["by_mem"].size(), 3U);
    EXPECT_EQ(r["by_mem"][0]["name"], "a");
    EXPECT_EQ(r["by_mem"][0]["count"], 1);
    EXPECT_EQ(r["by_mem"][1]["name"], "chrome");
    EXPECT_EQ(r["by_mem"][2]["name"], "Setup.EXE");

    // The fixture's figures are in kB, the report's in bytes. Used is total minus available:
    // 8,000,000 - 2,000,000 = 6,000,000 kB.
    EXPECT_EQ(r["ram_total"], 8'000'000ULL * 1024);
    EXPECT_EQ(r["ram_used"], 6'000'000ULL * 1024);
}

TEST(ProcessReport, FiveGroupsAtMostHighestFirst)
{
    FakeRoot root;
    std::vector<Proc> procs;
    for (unsigned i = 1; i <= 8; ++i) {
        // Process i gains i * 4 of 400 ticks, so its load is i percent, while its pages fall from
        // 8 to 1. The two rankings therefore run in opposite directions: prog8 to prog4 by CPU,
        // prog1 to prog5 by memory.
        procs.push_back({i, "/usr/bin/prog" + std::to_string(i), 0, i * 4, 9 - i});
    }
    json r = report(root, procs);
    ASSERT_EQ(r["by_cpu"].size(), 5U);
    ASSERT_EQ(r["by_mem"].size(), 5U);
    for (unsigned k = 0; k < 5; ++k) {
        EXPECT_EQ(r["by_cpu"][k]["name"], "prog" + std::to_string(8 - k));
        EXPECT_FLOAT_EQ(r["by_cpu"][k]["cpu"].get<float>(), static_cast<float>(8 - k));
        EXPECT_EQ(r["by_mem"][k]["name"], "prog" + std::to_string(k + 1));
    }
}

TEST(ProcessReport, ProcessesThatComeOrGoDuringTheWait)
{
    FakeRoot root;
    root.process(9, "gone", 0, 10, "/usr/bin/gone");
    ReportOptions o;
    o.root = root.path();
    o.wait = [&] {
        // The process that ends is known only to the first scan and the one that starts only to
        // the second. Groups are built from the second scan, so "gone" must not appear even with a
        // load of 0.
        root.remove("/proc/9");
        root.process(10, "new", 500, 10, "/usr/bin/new");
    };
    o.space = [](const std::filesystem::path&) { return std::optional<sysmon::DiskSpace>(); };
    root.cpu_stat(1000, 1000, 8000, 0, 4);
    json r = list_top_processes(o);
    ASSERT_EQ(r["by_cpu"].size(), 1U);
    EXPECT_EQ(r["by_cpu"][0]["name"], "new");
    EXPECT_EQ(r["by_cpu"][0]["cpu"], 0.0);  // not seen before the wait: no load measured
    EXPECT_EQ(r["disks"], json::array());
}

// Runs the order of sources for a name: executable link, then argv[0], then comm. The explicit
// lengths on the cmdline strings are needed because a string built from a bare literal would end
// at its first NUL. Literals are split after some hex escapes because a following "a" or "b" would
// be read as a further hex digit. In the malformed cases each bad byte yields its own U+FFFD, so
// two bad bytes give two.
TEST(ProcessReport, ProcessNames)
{
    struct Case {
        const char* what;
        std::string exe;  // empty: no link
        std::string cmdline;  // NUL-separated
        std::string comm;
        std::string expected;
    } cases[] = {
        {"executable's file name", "/usr/lib/firefox/firefox-bin", std::string("firefox\0-P\0", 11), "firefox-bin",
         "firefox-bin"},
        {"deleted executable", "/usr/bin/obs (deleted)", "", "obs", "obs"},
        {"name longer than comm holds", "/opt/x/a-very-long-program-name", "", "a-very-long-pro",
         "a-very-long-program-name"},
        {"no link: argv[0]", "", std::string("/usr/sbin/cupsd\0-l\0", 19), "cupsd", "cupsd"},
        {"argv[0] rewritten into a status line", "", std::string("sshd: alice@pts/0\0", 18), "sshd", "sshd"},
        {"a kernel thread: comm", "", "", "kworker/0:1-events", "kworker/0:1-events"},
        {"comm with brackets and spaces", "", "", "Web Content) (x", "Web Content) (x"},
        {"bytes that are not UTF-8",
         "/opt/\xff\xfe"
         "app",
         "", "x",
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "app"},
        {"overlong form in comm", "", "",
         "a\xC0\xAF"
         "b",
         "a\xEF\xBF\xBD\xEF\xBF\xBD"
         "b"},
        {"UTF-8 kept", "/usr/bin/\xC3\xA9t\xC3\xA9", "", "x", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a new root and a new name cache, since all of them use pid 77 and an
        // earlier cmdline file or cached name could otherwise answer for a later case.
        FakeRoot root;
        root.process(77, c.comm, 0, 1, c.exe);
        if (!c.cmdline.empty()) {
            root.write("/proc/77/cmdline", c.cmdline);
        }
        sysmon::ProcessNames names;
        auto procs = sysmon::read_processes(root.path(), names);
        ASSERT_EQ(procs.size(), 1U);
        EXPECT_EQ(procs[0].name, c.expected);
        EXPECT_EQ(procs[0].pid, 77U);
        // The JSON library throws when it dumps a string that is not valid UTF-8, so this shows
        // that the cleaned name can go into a report.
        EXPECT_NO_THROW((void)json(procs[0].name).dump());
    }
}

TEST(ProcessReport, AProcessThatRanExecIsNamedAnew)
{
    FakeRoot root;
    root.process(5, "obs-wrapper", 0, 1, "/usr/bin/bash");
    // One cache has to serve both scans: with a new one the link would be read again anyway, and
    // the test would show nothing about a changed comm.
    sysmon::ProcessNames names;
    EXPECT_EQ(sysmon::read_processes(root.path(), names).at(0).name, "bash");
    root.process(5, "obs", 0, 1, "/usr/bin/obs");
    EXPECT_EQ(sysmon::read_processes(root.path(), names).at(0).name, "obs");
}

TEST(ProcessReport, BrokenProcessFilesAreLeftOut)
{
    FakeRoot root;
    root.process(1, "ok", 5, 2, "/usr/bin/ok");
    // Pid 2 breaks off early, pid 3 is empty, pid 4 has a negative user time, pid 5 has no stat
    // file and "self" is not a number, so all of these are dropped. Pid 6 ends right after its
    // start time, without the memory fields, and is still kept. Having neither link nor cmdline,
    // it takes its name from the parentheses.
    root.write("/proc/2/stat", "2 (trunc) S 1 1");
    root.write("/proc/3/stat", "");
    root.write("/proc/4/stat", "4 (neg) S 1 1 1 0 -1 4194560 100 0 0 0 -5 0 0 0 20 0 1 0 100 1 1");
    root.mkdir("/proc/5");
    root.write("/proc/self/stat", "junk");
    root.write("/proc/6/stat", "6 (short) S 1 1 1 0 -1 4194560 100 0 0 0 1 1 0 0 20 0 1 0 100");
    sysmon::ProcessNames names;
    auto procs = sysmon::read_processes(root.path(), names);
    ASSERT_EQ(procs.size(), 2U);
    std::vector<std::string> got{procs[0].name, procs[1].name};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"ok", "short"}));
}

TEST(ProcessReport, DisksAreBlockDeviceMounts)
{
    FakeRoot root;
    // Besides mounts without a block device, the table holds the harder cases. "/" appears twice
    // and must be listed once, while /srv shares its device number but is a mount point of its
    // own. /home has major number 0 yet a /dev source, and counts as a disk. "\040" is the
    // kernel's escape for a space, and the garbage line must not stop the reading of those after
    // it.
    root.write("/proc/self/mountinfo", "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
                                       "23 27 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,size=100k\n"
                                       "25 23 0:23 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
                                       "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
                                       "28 27 254:1 / /boot/efi rw,relatime shared:2 master:3 - vfat /dev/vda1 rw\n"
                                       "29 27 0:40 / /home rw,relatime - btrfs /dev/nvme0n1p2 rw\n"
                                       "30 27 8:16 / /media/alice/Card\\040Reader rw - vfat /dev/sdb rw\n"
                                       "31 27 8:32 / /media/alice/USB\\040Stick rw - exfat /dev/sdc1 rw\n"
                                       "32 27 254:0 /srv /srv rw - ext4 /dev/vda rw\n"
                                       "33 27 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                                       "34 27 0:50 / /var/lib/docker rw - overlay overlay rw\n"
                                       "garbage line\n"
                                       "35 27 7:0 / /snap/x/1 ro - squashfs /dev/loop0 ro\n"
                                       "36 27 8:33 / /media/alice/Data rw - ext4 /dev/sdc2 rw\n");
    std::vector<std::string> asked;
    auto space = [&](const std::filesystem::path& p) -> std::optional<sysmon::DiskSpace> {
        // The function is handed paths inside the fake root, so the root is taken off again to
        // compare mount points. For the root itself the relative path is ".", which gives "/." and
        // needs the correction below.
        std::string mount = "/" + std::filesystem::relative(p, root.path()).string();
        if (mount == "/.") {
            mount = "/";
        }
        asked.push_back(mount);
        if (mount == "/media/alice/Card Reader") {
            return sysmon::DiskSpace{mount, 0, 0};  // an empty card reader
        }
        if (mount == "/media/alice/Data") {
            return std::nullopt;  // can't be read
        }
        return sysmon::DiskSpace{mount, 1000, 250};
    };
    json r = report(root, {}, space);
    json expected = json::array();
    // JSON arrays compare element by element, so the order of the volumes is checked too.
    for (const char* m : {"/", "/home", "/media/alice/USB Stick", "/srv"}) {
        expected.push_back(json{{"mount", m}, {"total", 1000}, {"free", 250}});
    }
    EXPECT_EQ(r["disks"], expected);
    // Filtering has to happen before sizing: these mounts must never be asked about, not merely
    // dropped from the result afterwards.
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/proc"), 0);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "/dev/shm"), 0);
}

// A loop device and a read-only mount must come together for a volume to be dropped: the writable
// image and the read-only disk both stay. Read-only may stand in the mount options or the super
// options, and only as a whole word, since "rootcontext" and "round" also begin with "ro". An EFI
// partition is known by its mount point or by udev's type; FAT alone is not enough, or USB sticks
// would vanish.
TEST(ProcessReport, VolumesNoUserFillsAreLeftOut)
{
    const char* ESP = "E:ID_PART_ENTRY_TYPE=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\nE:ID_FS_TYPE=vfat\n";
    struct Case {
        const char* what;
        std::string device;  // major:minor
        std::string mount;
        std::string rest;  // mount options - type source super options
        std::string udev;  // udev's record of the device; empty: none
        bool listed;
    } cases[] = {
        {"a Snap package", "7:0", "/snap/firefox/1", "ro,nodev,relatime - squashfs /dev/loop0 ro", "", false},
        {"an image read-only by its super options", "7:1", "/media/iso", "rw - iso9660 /dev/loop1 ro", "", false},
        {"an image mounted to be written", "7:2", "/mnt/image", "rw,relatime - ext4 /dev/loop2 rw", "", true},
        {"a read-only disk that is no image", "8:17", "/mnt/old", "ro,relatime - ext4 /dev/sdb1 ro", "", true},
        {"an option that merely starts with ro", "7:3", "/mnt/x", "rw,rootcontext=x - ext4 /dev/loop3 rw,round", "",
         true},
        {"the firmware's partition at /boot/efi", "259:1", "/boot/efi", "rw - vfat /dev/nvme0n1p1 rw", "", false},
        {"the firmware's partition at /efi", "259:1", "/efi", "rw - vfat /dev/nvme0n1p1 rw", "", false},
        {"the firmware's partition at /boot, known by its type", "259:1", "/boot", "rw - vfat /dev/nvme0n1p1 rw", ESP,
         false},
        {"an old PC's firmware partition", "8:1", "/boot", "rw - vfat /dev/sda1 rw", "E:ID_PART_ENTRY_TYPE=0xef\n",
         false},
        {"a USB stick in FAT", "8:33", "/media/alice/STICK", "rw - vfat /dev/sdc1 rw",
         "E:ID_PART_ENTRY_TYPE=0xc\nE:ID_FS_TYPE=vfat\n", true},
        {"a Linux partition at /boot", "259:2", "/boot", "rw - ext4 /dev/nvme0n1p2 rw",
         "E:ID_PART_ENTRY_TYPE=0fc63daf-8483-4772-8e79-3d69d8477de4\n", true},
        {"a device number that is a path", "../../../etc", "/data", "rw - ext4 /dev/sdd1 rw", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRoot root;
        // The root volume is in each table, so an expected result is never empty and a reader that
        // lost all mounts would fail even the cases where the second volume is left out.
        root.write("/proc/self/mountinfo", "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n36 27 " + c.device +
                                               " / " + c.mount + " " + c.rest + "\n");
        if (!c.udev.empty()) {
            // udev names its record of a block device "b" followed by major:minor, for example
            // b259:1.
            root.write("/run/udev/data/b" + c.device, c.udev);
        }
        json r = report(root, {});
        json mounts = json::array();
        for (const auto& d : r["disks"]) {
            mounts.push_back(d["mount"]);
        }
        EXPECT_EQ(mounts, c.listed ? json::array({"/", c.mount}) : json::array({"/"}));
    }
}

TEST(ProcessReport, UnreadableMemoryIsNull)
{
    FakeRoot root;
    json r = report(root, {});
    // Memory reads as a number first, which ties the null further down to the removed file.
    ASSERT_TRUE(r["ram_total"].is_number());
    root.remove("/proc/meminfo");
    ReportOptions o;
    o.root = root.path();
    o.wait = [] {};
    o.space = [](const std::filesystem::path&) { return std::optional<sysmon::DiskSpace>(); };
    r = list_top_processes(o);
    EXPECT_TRUE(r["ram_total"].is_null());
    EXPECT_TRUE(r["ram_used"].is_null());
}

// Covers a repeated suffix, a suffix in other letter case, which stays, a name without one, and a
// name that is nothing else and ends up empty.
TEST(ProcessReport, StripExe)
{
    EXPECT_EQ(strip_exe("a.exe.exe"), "a");
    EXPECT_EQ(strip_exe("Setup.EXE"), "Setup.EXE");
    EXPECT_EQ(strip_exe("obs"), "obs");
    EXPECT_EQ(strip_exe(".exe"), "");
}

}  // namespace
}  // namespace vantore
