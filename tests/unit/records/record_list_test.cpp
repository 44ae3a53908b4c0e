#include "records/record_list.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace grimtally {
namespace {

SyncMatchInput row(std::string owner, std::int64_t t, std::size_t events = 0) {
  SyncMatchInput m;
  m.Owner = std::move(owner);
  m.Faction = "H";
  m.BG = "WSG";
  m.Mid = "m-1";
  m.IsEnemy = true;
  m.Bracket = 19;
  m.T = t;
  for (std::size_t i = 0; i < events; ++i)
    m.Events.push_back({static_cast<std::int64_t>(i), "CAP", "Someone", "A", "a long detail"});
  return m;
}

std::vector<std::string> encodingsOf(const RecordList<SyncMatchInput>& list) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(list.encoded(i));
  return out;
}

// Each record keeps the canonical encoding of what was put in, and the fields its key needs,
// whatever moves the list makes: many records over many pieces, one record larger than a
// piece's spare room, lists appended, ranges kept in another order, the room given back.
TEST(RecordList, KeepsEachRecordsEncodingAndKeyFields) {
  std::vector<SyncMatchInput> rows;
  for (int i = 0; i < 3000; ++i) rows.push_back(row("Owner" + std::to_string(i), i, i % 7));
  rows.push_back(row(std::string(40000, 'x'), 1));  // longer than any piece's room for one
  RecordList<SyncMatchInput> list;
  list.append(rows);
  ASSERT_EQ(list.size(), rows.size());
  std::vector<std::string> want;
  for (const auto& r : rows) want.push_back(encodeJSON(r));
  EXPECT_EQ(encodingsOf(list), want);
  EXPECT_EQ(std::string_view(list[5].Owner), "Owner5");
  EXPECT_EQ(std::string_view(list[5].Faction), "H");
  EXPECT_EQ(std::string_view(list[5].Mid), "m-1");
  EXPECT_TRUE(list[5].IsEnemy);
  EXPECT_EQ(list[5].T, 5);
  EXPECT_EQ(list.back().Owner.size(), 40000u);

  RecordList<SyncMatchInput> more{row("Tail", 9)};
  list.append(std::move(more));
  EXPECT_TRUE(more.empty());
  want.push_back(encodeJSON(row("Tail", 9)));
  EXPECT_EQ(encodingsOf(list), want);

  const std::vector<std::pair<std::size_t, std::size_t>> ranges = {{3001, 3002}, {10, 12}, {0, 1}};
  list.keepRanges(ranges);
  list.shrink();
  EXPECT_EQ(encodingsOf(list), (std::vector<std::string>{want[3001], want[10], want[11], want[0]}));
  EXPECT_EQ(std::string_view(list[1].Owner), "Owner10");
}

}  // namespace
}  // namespace grimtally
