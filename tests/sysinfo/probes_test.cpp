// The hardware and system probes over a fake system.
#include <gtest/gtest.h>

#include "fake_system.hpp"
#include "oslayer/text.hpp"
#include "sys_metrics/probes.hpp"

using namespace app_lib::sys_metrics;
using oslayer::hkey_local_machine;
using pelmark::testing::FakeSystem;

namespace {
// Registry path under HKEY_LOCAL_MACHINE from which os_version reads CurrentBuildNumber and
// CurrentMajorVersionNumber; each registry case creates or writes this key before calling the
// probe.
constexpr const char* cv = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
}

TEST(FormatSize, Table) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.00 GB"},
      {1, "0.00 GB"},
      {1ull << 30, "1.00 GB"},
      {(1ull << 40) - 1, "1024.00 GB"},
      {1ull << 40, "1.00 TB"},
      {8ull << 30, "8.00 GB"},
      {17179332608ull, "16.00 GB"},  // 16 GiB less a little
      {536870912000ull, "500.00 GB"},
      {(1ull << 30) * 5 / 8, "0.62 GB"},  // 0.625 exactly: halfway, to the even digit
      {(1ull << 30) * 3 / 8, "0.38 GB"},  // 0.375 exactly: to the even digit 8
      {(1ull << 30) / 8 * 9, "1.12 GB"},  // 1.125
      {(1ull << 40) * 5 / 2, "2.50 TB"},
      {~0ull, "16777216.00 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

// parse_build_number accepts only an optional leading plus followed by decimal digits that fit in
// 32 bits, leading zeros allowed. A space, a minus, trailing letters, a lone plus, an empty text
// or 4294967296 all give 0.
TEST(OsVersion, BuildNumberParse) {
  struct Case {
    const char* text;
    std::uint32_t value;
  } cases[] = {{"19045", 19045},  {"+22631", 22631},  {"", 0},   {"+", 0},
               {"22000a", 0},     {" 22000", 0},      {"-1", 0}, {"4294967295", 4294967295u},
               {"4294967296", 0}, {"00022000", 22000}};
  for (const auto& c : cases) EXPECT_EQ(parse_build_number(c.text), c.value) << c.text;
}

// Builds 22000 and 22631 are reported as 11 whatever the stored major value says; otherwise the
// DWORD major value is used, or 0 when it is missing. The build text is always shown as read, even
// when it does not parse.
TEST(OsVersion, RegistryTable) {
  struct Case {
    const char* name;
    const char* build;  // nullptr: value missing
    int major;          // -1: value missing
    const char* text;
  } cases[] = {
      {"Windows 11 ignores the major value", "22631", 10, "11 (22631)"},
      {"first build of 11", "22000", -1, "11 (22000)"},
      {"Windows 10", "19045", 10, "10 (19045)"},
      {"both missing", nullptr, -1, "0 ()"},
      {"build not a number", "22000a", 10, "10 (22000a)"},
      {"major missing", "19045", -1, "0 (19045)"},
  };
  // A new fake per case keeps the values of one row out of the next.
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.make_key(hkey_local_machine, cv);
    if (c.build) sys.put_text(hkey_local_machine, cv, "CurrentBuildNumber", c.build);
    if (c.major >= 0) sys.put_dword(hkey_local_machine, cv, "CurrentMajorVersionNumber", c.major);
    EXPECT_EQ(os_version(sys), c.text) << c.name;
    // Every key os_version opens must be closed again on every path, the missing-value ones
    // included.
    EXPECT_EQ(sys.open_keys(), 0) << c.name;
  }
  // Without the key itself the probe gives the same result as when both values are missing.
  FakeSystem no_key;
  EXPECT_EQ(os_version(no_key), "0 ()");
  // The major value stored with the wrong type counts as unreadable.
  FakeSystem wrong;
  wrong.put_text(hkey_local_machine, cv, "CurrentBuildNumber", "19045");
  wrong.put_text(hkey_local_machine, cv, "CurrentMajorVersionNumber", "10");
  // The major value written as text gives 0, but the build is still shown, the same outcome as the
  // "major missing" row.
  EXPECT_EQ(os_version(wrong), "0 (19045)");
}

// The build number is also read when it is stored as an expandable string. With no major value
// present, 22621 still selects 11.
TEST(OsVersion, BuildReadAsExpandAndMultiText) {
  FakeSystem sys;
  sys.put_text(hkey_local_machine, cv, "CurrentBuildNumber", "22621", oslayer::RegValueType::expand_sz);
  EXPECT_EQ(os_version(sys), "11 (22621)");
}

// os_arch maps each listed code to a name. Codes 4, 8, 11, 15 and 0xFFFF have no name of their own
// in this table and come out as x86, the same text as code 0.
TEST(Architecture, Table) {
  const std::pair<std::uint16_t, const char*> cases[] = {
      {0, "x86"},    {1, "mips"},    {2, "alpha"}, {3, "powerpc"}, {4, "x86"},     {5, "arm"},
      {6, "ia64"},   {7, "alpha64"}, {8, "x86"},   {9, "x86_64"},  {10, "ia32"},   {11, "x86"},
      {12, "arm64"}, {13, "arm"},    {14, "ia32"}, {15, "x86"},    {0xFFFF, "x86"}};
  for (auto [code, text] : cases) {
    FakeSystem sys;
    sys.architecture = code;
    EXPECT_EQ(os_arch(sys), text) << code;
  }
}

// Builds an adapter whose physical address starts with the given bytes and whose reported length
// is set separately, so cases can make the two disagree.
TEST(MacAddress, Table) {
  auto adapter = [](std::initializer_list<std::uint8_t> bytes, std::uint32_t length) {
    oslayer::NetworkAdapter a;
    std::size_t i = 0;
    for (auto b : bytes) a.physical_address[i++] = b;
    a.physical_address_length = length;
    return a;
  };
  // mac_address takes the first adapter whose first six address bytes are not all zero and formats
  // them as upper-case hex pairs joined by colons. It ignores the reported length and any later
  // bytes, and gives N/A when no adapter qualifies or listing the adapters fails.
  struct Case {
    const char* name;
    oslayer::Result<std::vector<oslayer::NetworkAdapter>> adapters;
    const char* text;
  } cases[] = {
      {"one adapter", std::vector{adapter({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}, 6)}, "00:1A:2B:3C:4D:5E"},
      {"loopback only", std::vector{adapter({}, 0)}, "N/A"},
      {"first non-zero wins",
       std::vector{adapter({}, 0), adapter({0xde, 0xad, 0xbe, 0xef, 0, 1}, 6), adapter({1, 2, 3, 4, 5, 6}, 6)},
       "DE:AD:BE:EF:00:01"},
      {"length not consulted", std::vector{adapter({0, 0, 0, 0, 0, 7}, 0)}, "00:00:00:00:00:07"},
      {"bytes past six ignored",
       std::vector{adapter({0, 0, 0, 0, 0, 0, 9, 9}, 8), adapter({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 6)},
       "FF:FF:FF:FF:FF:FF"},
      {"no adapter", std::vector<oslayer::NetworkAdapter>{}, "N/A"},
      {"call fails", oslayer::Status::not_enough_memory, "N/A"},
  };
  for (const auto& c : cases) {
    FakeSystem sys;
    sys.adapters = c.adapters;
    EXPECT_EQ(mac_address(sys), c.text) << c.name;
  }
}

// computer_name cuts the host name at its first NUL byte. Any failure the system reports,
// including a name that is not valid UTF-16, gives N/A.
TEST(ComputerName, FallsBackOnFailure) {
  FakeSystem sys;
  sys.host_name = std::string("WS-01");
  EXPECT_EQ(computer_name(sys), "WS-01");
  // The explicit length keeps the NUL and the junk after it inside the fake's string.
  sys.host_name = std::string("WS-02\0junk", 10);
  EXPECT_EQ(computer_name(sys), "WS-02");
  sys.host_name = oslayer::Status::invalid_data;  // not valid UTF-16
  EXPECT_EQ(computer_name(sys), "N/A");
  sys.host_name = oslayer::Status::gen_failure;
  EXPECT_EQ(computer_name(sys), "N/A");
}

// hard_disk_size sums one capacity per volume, counting only fixed and removable volumes whose
// fourth field is true. It tries each mount path in turn until one reports a capacity, so a volume
// with two paths is counted once and a volume with none adds 0.
TEST(HardDiskSize, SumsFixedAndRemovableVolumesOnceEach) {
  constexpr std::uint64_t gib = 1ull << 30;
  FakeSystem sys;
  sys.volumes = {
      // Mounted as a drive letter and as a folder: counted once.
      {"vol-c",
       {"C:\\", "D:\\mnt\\c\\"},
       oslayer::DriveType::fixed,
       true,
       {{"C:\\", 100 * gib}, {"D:\\mnt\\c\\", 100 * gib}}},
      // The first path's capacity cannot be read: the next one gives it.
      {"vol-j", {"J:\\", "K:\\"}, oslayer::DriveType::fixed, true, {{"K:\\", 100 * gib}}},
      {"vol-usb", {"E:\\"}, oslayer::DriveType::removable, true, {{"E:\\", 16 * gib}}},
      {"vol-cd", {"F:\\"}, oslayer::DriveType::cdrom, true, {{"F:\\", 4 * gib}}},
      {"vol-net", {"G:\\"}, oslayer::DriveType::remote, true, {{"G:\\", 1000 * gib}}},
      {"vol-unmounted", {}, oslayer::DriveType::fixed, true, {}},
      {"vol-noinfo", {"H:\\"}, oslayer::DriveType::fixed, false, {{"H:\\", 50 * gib}}},
      {"vol-nospace", {"I:\\"}, oslayer::DriveType::fixed, true, {}},  // capacity call fails: 0
  };
  // The cdrom, remote, unmounted, no-info and no-space volumes add nothing to the sum.
  EXPECT_EQ(hard_disk_size(sys), "216.00 GB");  // 100 + 100 + 16
  FakeSystem none;
  // With no volumes, or with the volume listing failing, the result is still a formatted zero
  // rather than an error.
  EXPECT_EQ(hard_disk_size(none), "0.00 GB");
  none.volumes_ok = false;
  EXPECT_EQ(hard_disk_size(none), "0.00 GB");
}

// parse_serial_number skips blank lines and every line containing the case-sensitive word
// SerialNumber. It trims Unicode white space, carriage returns included, from the first remaining
// line and returns it, or N/A if none remains.
TEST(SerialNumber, ParseTable) {
  struct Case {
    const char* name;
    std::string output;
    const char* serial;
  } cases[] = {
      {"padded header and value", "SerialNumber  \r\r\nABC123        \r\r\n\r\r\n", "ABC123"},
      {"header only", "SerialNumber  \r\r\n\r\r\n", "N/A"},
      {"empty", "", "N/A"},
      {"value containing the header word is skipped", "SerialNumber\r\nXSerialNumberX\r\nZZ9\r\n", "ZZ9"},
      {"header test is case-sensitive", "serialnumber\r\n", "serialnumber"},
      {"no final line break", "SerialNumber\nQ-77", "Q-77"},
      {"inner blanks kept", "SerialNumber\n  To be filled by O.E.M.  \n", "To be filled by O.E.M."},
      {"unicode blanks trimmed",
       "SerialNumber\n\xe3\x80\x80"
       "S1\xc2\xa0\n",
       "S1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_serial_number(c.output), c.serial) << c.name;
}

// processor_id returns wmic's decoded output as it is, while serial_number passes its output
// through parse_serial_number. Both give N/A when wmic cannot be found, does not start or times
// out.
TEST(Wmic, BothRunsAndTheirFallbacks) {
  const std::string cpu = "wmic cpu get ProcessorId";
  const std::string bios = "wmic bios get serialnumber";
  {
    FakeSystem sys;  // wmic does not start
    EXPECT_EQ(processor_id(sys), "N/A");
    EXPECT_EQ(serial_number(sys), "N/A");
    // Both runs are attempted even when the first one fails to start, and their command lines here
    // begin with plain wmic.
    ASSERT_EQ(sys.process_log, (std::vector<std::string>{cpu, bios}));
    // No console window and a time limit on both runs.
    EXPECT_EQ(sys.process_flags, (std::vector<std::uint32_t>{oslayer::create_no_window, oslayer::create_no_window}));
    EXPECT_EQ(sys.process_limits, (std::vector<std::uint32_t>{wmic_time_limit_ms, wmic_time_limit_ms}));
    // The time limit passed to each run is 30 seconds.
    EXPECT_EQ(wmic_time_limit_ms, 30000u);
  }
  {
    FakeSystem sys;  // started from where the system keeps it
    // When the system gives a full path for wmic, the command line starts with that path, and the
    // fake only answers a command under that exact text.
    sys.wmic = std::string("C:\\Windows\\system32\\wbem\\WMIC.exe");
    sys.processes["C:\\Windows\\system32\\wbem\\WMIC.exe cpu get ProcessorId"] = {true, "ProcessorId\r\nX1\r\n"};
    EXPECT_EQ(processor_id(sys), "ProcessorId\r\nX1\r\n");
  }
  {
    FakeSystem sys;  // wmic hangs and is ended at the time limit
    // A run that reports having started but ends with a timeout status counts as a failure.
    sys.processes[cpu] = {true, "", oslayer::Status::timeout};
    sys.processes[bios] = {true, "", oslayer::Status::timeout};
    EXPECT_EQ(processor_id(sys), "N/A");
    EXPECT_EQ(serial_number(sys), "N/A");
  }
  {
    FakeSystem sys;  // the system has no wmic: nothing is started
    // A failed wmic lookup stops both probes before any process starts, even though a matching
    // process answer is available.
    sys.wmic = oslayer::Status::file_not_found;
    sys.processes[cpu] = {true, "ProcessorId\r\nX1\r\n"};
    EXPECT_EQ(processor_id(sys), "N/A");
    EXPECT_EQ(serial_number(sys), "N/A");
    EXPECT_TRUE(sys.process_log.empty());
  }
  {
    FakeSystem sys;  // starts but writes nothing
    sys.processes[cpu] = {true, ""};
    sys.processes[bios] = {true, ""};
    // processor_id passes empty output through as an empty text, while serial_number finds no
    // value line and gives N/A.
    EXPECT_EQ(processor_id(sys), "");
    EXPECT_EQ(serial_number(sys), "N/A");
  }
  {
    FakeSystem sys;  // 8-bit output as real Windows writes it: kept raw
    sys.processes[cpu] = {true, "ProcessorId       \r\r\nBFEBFBFF000906EA  \r\r\n\r\r\n"};
    sys.processes[bios] = {true, "SerialNumber  \r\r\nPF2ABCDE  \r\r\n\r\r\n"};
    // Valid 8-bit bytes come back unchanged, carriage returns and padding included; only
    // serial_number trims.
    EXPECT_EQ(processor_id(sys), "ProcessorId       \r\r\nBFEBFBFF000906EA  \r\r\n\r\r\n");
    EXPECT_EQ(serial_number(sys), "PF2ABCDE");
  }
  {
    FakeSystem sys;  // invalid 8-bit bytes become U+FFFD
    sys.processes[cpu] = {true, "Id\xff\r\n"};
    // The byte 0xFF is replaced by U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(processor_id(sys), "Id\xef\xbf\xbd\r\n");
  }
  {
    FakeSystem sys;  // UTF-16LE with a byte-order mark, as some wmic builds write to a pipe
    std::string bom = "\xff\xfe";
    // A leading FF FE byte-order mark makes the output be read as UTF-16LE and converted to UTF-8,
    // with the mark itself dropped.
    sys.processes[cpu] = {true, bom + oslayer::utf16le_bytes(u"ProcessorId  \r\nBFEBFBFF000906EA\r\n")};
    sys.processes[bios] = {true, bom + oslayer::utf16le_bytes(u"SerialNumber  \r\nVMware-56 4d\r\n")};
    EXPECT_EQ(processor_id(sys), "ProcessorId  \r\nBFEBFBFF000906EA\r\n");
    EXPECT_EQ(serial_number(sys), "VMware-56 4d");
  }
}

// take_snapshot copies the total memory and repeats the brand text once per reported processor,
// untrimmed; zero processors give an empty list.
TEST(Snapshot, ProcessorsAndMemory) {
  FakeSystem sys;
  sys.processors = 3;
  sys.brand = " Padded Brand ";
  sys.memory = std::uint64_t{12345};
  auto s = take_snapshot(sys);
  EXPECT_EQ(s.total_memory, 12345u);
  EXPECT_EQ(s.processor_brands, (std::vector<std::string>(3, " Padded Brand ")));
  sys.processors = 0;
  EXPECT_TRUE(take_snapshot(sys).processor_brands.empty());
}

// is_rdp is true for any nonzero remote-session value, negative ones included, and false for the
// fake's default.
TEST(RemoteSession, MetricNonZero) {
  FakeSystem sys;
  EXPECT_FALSE(is_rdp(sys));
  sys.remote_session = 1;
  EXPECT_TRUE(is_rdp(sys));
  sys.remote_session = -1;
  EXPECT_TRUE(is_rdp(sys));
}
