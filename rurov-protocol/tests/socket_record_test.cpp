/*
 * Checks the small text record that ties a socket's path to the inode number of its file. Records
 * are parsed and encoded as plain text first, then written for a real listening socket in a
 * temporary directory. Replacing that socket shows that the path alone does not make a match.
 */
#include "rurov/protocol/socket_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "rurov/platform/local_socket.hpp"
#include "rurov/testing/temp_dir.hpp"

namespace rurov::protocol {
namespace {

TEST(SocketRecord, OnlyTheExactFormIsARecord) {
    EXPECT_EQ(parse_socket_record("42\n/run/user/1000/rurov-bridge-x"),
              (SocketRecord{"/run/user/1000/rurov-bridge-x", 42}));
    EXPECT_EQ(parse_socket_record(encode_socket_record({"/a b/\xd1\x84", 7})),
              (SocketRecord{"/a b/\xd1\x84", 7}));
    using namespace std::string_view_literals;
    // The sv suffix keeps the zero byte in the last text, where a plain C string would end early.
    // The number before it is one past the 64-bit maximum.
    for (std::string_view bad :
         {""sv, "42"sv, "42\n"sv, "\n/run/x"sv, "x\n/run/x"sv, "-1\n/run/x"sv, " 42\n/run/x"sv,
          "42\nrun/x"sv, "18446744073709551616\n/run/x"sv, "42\n/run\0x"sv}) {
        SCOPED_TRACE(std::string(bad));
        EXPECT_EQ(parse_socket_record(bad), std::nullopt);
    }
}

TEST(SocketRecord, NamesTheSocketFileThatIsThereNow) {
    testing::TempDir dir;
    const auto socket = dir.path() / "bridge";
    const auto file = dir.path() / "bridge.socket";
    {
        auto listener = platform::listen_local(socket);
        ASSERT_TRUE(listener);
        ASSERT_TRUE(write_socket_record(file, socket));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // The mask leaves the permission bits: only the owner may read or write the record.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const auto record = read_socket_record(file);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->path, socket);
        EXPECT_TRUE(is_recorded_socket(*record));
    }
    // Another socket file at the same place is not the recorded one.
    const auto record = read_socket_record(file);
    ASSERT_TRUE(record);
    std::filesystem::rename(socket, dir.path() / "old");  // its inode stays taken
    auto other = platform::listen_local(socket);
    ASSERT_TRUE(other);
    EXPECT_FALSE(is_recorded_socket(*record));
    std::filesystem::remove(socket);
    // An ordinary file at the path neither matches the old record nor can be recorded anew.
    std::ofstream(socket) << "no socket";
    EXPECT_FALSE(is_recorded_socket(*record));
    EXPECT_FALSE(write_socket_record(file, socket));
    EXPECT_EQ(read_socket_record(dir.path() / "none"), std::nullopt);
}

}  // namespace
}  // namespace rurov::protocol
