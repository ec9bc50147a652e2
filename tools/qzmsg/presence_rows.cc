#include "presence_rows.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/code_page.h"
#include "platform/leading_number.h"
#include "qzpub.h"
#include "qzpub_field.h"
#include "terminal_text.h"

namespace qzmsg {
namespace {

// The fields are in the code page that the component writes them in, as it would read them.
PresenceRow FromRecord(const YHDLRecord& record) {
  const qz::platform::CodePage& page = qz::platform::CodePage::System();
  const auto text = [&page](const auto& field) { return page.ToUtf8(qzpub::FieldText(field)); };
  PresenceRow row;
  row.key = record.YH00;
  row.user = text(record.YH01);
  row.ip = text(record.YH02);
  row.port_text = text(record.YH03);
  row.full_name = text(record.YH04);
  row.sys = text(record.YH05);
  row.mod = text(record.YH06);
  row.std1 = text(record.YH07);
  row.login_time = text(record.YH08);
  return row;
}

}  // namespace

int32_t PresenceRow::port() const { return qz::LeadingNumber(port_text); }

qz::Result<std::vector<PresenceRow>> ReadPresenceRows(int32_t hdbc) {
  std::vector<PresenceRow> rows;
  YHDLRecord record;
  std::memset(&record, 0, sizeof record);
  const int32_t cursor = userYHDL_GetFirst(hdbc, &record, "");
  if (cursor < 0) {
    return qz::Status::Error(qz::errc::kInvalidArgument,
                             std::string("cannot read the presence table: ") + qzpub_LastError());
  }
  if (cursor == 0) return rows;
  int32_t next = 1;
  do {
    rows.push_back(FromRecord(record));
    next = userYHDL_GetNext(cursor, &record);
  } while (next == 1);
  if (next < 0) {
    return qz::Status::Error(qz::errc::kInvalidArgument,
                             std::string("cannot read the presence table: ") + qzpub_LastError());
  }
  return rows;
}

qz::Result<int32_t> ConnectDatabase(const std::string& uri) {
  const int32_t hdbc = qzpub_Connect(uri.c_str());
  if (hdbc <= 0) {
    // The URI is as it was typed, in the terminal's codeset; so may be the library's words.
    return qz::Status::Error(
        qz::errc::kFileNotFound,
        FromTerminal("cannot open database " + WithoutPassword(uri) + ": " + qzpub_LastError()));
  }
  return hdbc;
}

std::string WithoutPassword(std::string_view uri) {
  std::string out(uri);
  // The userinfo of a URI: scheme://user:secret@host...
  if (const size_t scheme = out.find("://"); scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t end = std::min(out.find_first_of("/?#", start), out.size());
    const size_t at = out.rfind('@', end);
    const size_t colon =
        at == std::string::npos || at < start ? std::string::npos : out.find(':', start);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "***");
  }
  // A password parameter: "?password=secret&..." or a keyword string's "password = 'a b'".
  std::string lower = out;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (size_t key = lower.find("password"); key != std::string::npos;
       key = lower.find("password", key + 1)) {
    size_t i = key + 8;
    while (i < out.size() && out[i] == ' ') ++i;
    if (i >= out.size() || out[i] != '=') continue;
    ++i;
    while (i < out.size() && out[i] == ' ') ++i;
    size_t end = i;
    if (end < out.size() && out[end] == '\'') {
      for (++end; end < out.size() && out[end] != '\''; ++end) {
        if (out[end] == '\\') ++end;
      }
      end = std::min(end + 1, out.size());
    } else {
      end = std::min(out.find_first_of("& ", i), out.size());
    }
    out.replace(i, end - i, "***");
    lower.replace(i, end - i, "***");
  }
  return out;
}

}  // namespace qzmsg
