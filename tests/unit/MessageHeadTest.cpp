// Every head the agent sends to the page: the builder's heads against their
// expected 20 characters, and every literal head in the agent's sources
// checked against the table, so a mistyped or fragmentary head cannot ship.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "agent/MessageHead.h"

namespace {

struct HeadCase {
    int code;
    int type;
    size_t field1;
    size_t field2;
    const char* groups;
    const char* expected;
};

// Heads whose field 2 position follows a text of varying length.
constexpr HeadCase BuiltHeads[] = {
    {200, 21, 20, 20 + 96, "0101000", "%%010100020021020116"},  // relay chunk after its key text
    {504, 1, 20, 155, "0101000", "%%010100050401020155"},       // public tests refused, start page
    {505, 1, 20, 155, "0101000", "%%010100050501020155"},       // public tests refused, maysite
    {510, 1, 20, 20 + 41, "0101000", "%%010100051001020061"},   // relayed file failed to resolve
    {551, 1, 20, 93, "0101000", "%%010100055101020093"},        // update required
    {551, 1, 20, 95, "0101000", "%%010100055101020095"},        // cannot proceed without update
    {551, 1, 20, 112, "0101000", "%%010100055101020112"},       // server version not compatible
    {120, 1, 20, 0, "0301000", "%%030100012001020000"},         // other digit groups
    {999, 99, 0, 0, "0101000", "%%010100099999000000"},         // widest code and type, no fields
    {7, 1, 5, 9, "0101000", "%%010100000701005009"},            // small values keep their zeros
};

TEST(MessageHead, BuildsTheTwentyCharactersOfEachHead)
{
    for (const HeadCase& c : BuiltHeads) {
        const std::string head = MessageHead(c.code, c.type, c.field1, c.field2, c.groups);
        EXPECT_EQ(head, c.expected) << "code " << c.code;
        EXPECT_EQ(head.size(), 20u) << head;
    }
    EXPECT_EQ(MessageHead(551, 1, 20, 93), "%%010100055101020093");  // default groups
}

// Every literal head the agent sends, with what it means. A new literal head
// needs a row here.
const std::map<std::string, const char*> LiteralHeads = {
    {"%%010100010100000000", "status Initialising"},
    {"%%010100010100020000", "status Initialising with detail"},
    {"%%010100010101020000", "between the two directions"},
    {"%%010100010200000000", "status Starting"},
    {"%%010100010201020000", "test thread failure"},
    {"%%010100010300000000", "status Waiting"},
    {"%%010100010401020000", "progress, no field 2"},
    {"%%010100010401020023", "progress with detail"},
    {"%%010100010401020025", "capacity direction"},
    {"%%010100010601000000", "VoIP results follow"},
    {"%%010100010701020000", "a direction's result text"},
    {"%%010100012001020000", "test end"},
    {"%%010100015001020000", "audit text"},
    {"%%010100020001020000", "start page accepted"},
    {"%%010100020101020000", "start page accepted, marked"},
    {"%%010100025001020000", "update available"},
    {"%%010100025101000000", "version valid"},
    {"%%010100025101020000", "version valid, with field"},
    {"%%010100025201000000", "update started, or access refused"},
    {"%%010100040001020000", "failure text, class A"},
    {"%%010100050001020000", "failure text, class B"},
    {"%%010100050401020000", "unknown start page answer"},
    {"%%010100055201000000", "access code refused"},
    {"%%010100099901020000", "version answer to type 99"},
    {"%%010100110008020000", "keep-alive state"},
    {"%%010100110014020000", "value of a type 14 query"},
    {"%%020100012001020000", "report id, VoIP and DHCP without a group"},
    {"%%030100012001020000", "report id"},
    {"%%030100024901020000", "version answer"},
};

bool IsHead(const std::string& text)
{
    if (text.size() != 20 || text.compare(0, 2, "%%") != 0) return false;
    for (size_t i = 2; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

TEST(MessageHead, TheTableHoldsOnlyWellFormedHeads)
{
    for (const auto& [head, meaning] : LiteralHeads)
        EXPECT_TRUE(IsHead(head)) << head << " (" << meaning << ")";
}

TEST(MessageHead, EveryLiteralHeadInTheAgentIsInTheTable)
{
    // ctest names the source tree; run by hand, the binary finds it from this file.
    const char* root = std::getenv("TARN_SOURCE_DIR");
    const std::filesystem::path agent =
        (root != nullptr ? std::filesystem::path(root)
                         : std::filesystem::absolute(__FILE__).parent_path().parent_path().parent_path()) /
        "agent";
    ASSERT_TRUE(std::filesystem::is_directory(agent)) << agent;
    // A string literal that starts with the outbound marker and a digit.
    const std::regex literal("\"(%%[0-9][^\"]*)\"");
    std::set<std::string> seen;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(agent)) {
        const std::string name = entry.path().filename().string();
        if (name == "MessageHead.cpp") continue;
        if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
        ++files;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator m(source.begin(), source.end(), literal), end; m != end; ++m) {
            const std::string sent = (*m)[1];
            const std::string head = sent.substr(0, 20);
            EXPECT_TRUE(IsHead(head)) << name << ": \"" << sent << "\" does not begin with a whole head";
            EXPECT_TRUE(LiteralHeads.count(head)) << name << ": head " << head << " is not in the table";
            seen.insert(head);
        }
    }
    EXPECT_GT(files, 10);
    // A row whose head no source sends any more is stale.
    for (const auto& [head, meaning] : LiteralHeads)
        EXPECT_TRUE(seen.count(head)) << head << " (" << meaning << ") is sent nowhere";
}

}  // namespace
