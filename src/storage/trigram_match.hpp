#pragma once
// What the trigram search indexes share: cutting a LIKE substring pattern into the literal runs
// that its wildcards ("%", "_") separate, and writing text as an FTS5 string.

#include <string>
#include <string_view>
#include <vector>

namespace norvanta::storage {

// The literal runs of `pattern` between its LIKE wildcards, in order, empty runs left out.
std::vector<std::string_view> like_literal_runs(std::string_view pattern);

// The code points of valid UTF-8 text, each as its bytes.
std::vector<std::string_view> code_points(std::string_view utf8);

// `text` as an FTS5 string: in double quotes, a quote doubled, ASCII letters lowered like the
// indexed texts. Inside quotes every other character is literal.
std::string fts5_quoted(std::string_view text);

// Whether an index of trigrams can narrow a search for `pattern`: it is UTF-8 (what the tokenizer
// reads the same way as LIKE) without a NUL character (LIKE stops reading there).
bool trigram_searchable(std::string_view pattern);

}  // namespace norvanta::storage
