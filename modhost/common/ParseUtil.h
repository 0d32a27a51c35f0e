#pragma once
// Codec of the gateway socket on the container's side: the bulk-string array
// framing ("*<n>\r\n" then "$<len>\r\n<bytes>\r\n" per word), the reading of
// the gateway's replies, and the key texts and messages that workers send.

#include <sys/types.h>

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "modhost/common/ModuleKey.h"
#include "modhost/common/ResponsePojo.h"

namespace modhost {

using WordList = std::vector<std::string>;

// Upper bounds on what the container accepts in one reply of the gateway.
constexpr size_t kMaxReplyBytes = 64u * 1024 * 1024;
// Upper bound on one "message" (a request handed to a worker), framing included: every worker's
// receiver takes a message of this size. The gateway answers 413 at its front a request whose
// message would be larger, so a request it accepts is never refused by the worker (which would
// close its connection and leave the request to come back).
constexpr size_t kMaxMessageBytes = 101u * 1024 * 1024;
constexpr int64_t kMaxReplyWords = 1024;

// The framed text of words.
std::string ToArrayReply(const WordList& words);

// Reads a reply text into words: its non-empty values in order (an empty
// value and a nil element give no word; carriage returns are dropped; a value
// ends at its line feed). A first line other than "*..." or "$..." is logged
// ("unknow schema,") and gives nothing, as does an unreadable count.
void parseSchema(const std::string& text, WordList& words);

// The number after the first byte of a header line ("*12" gives 12); 0 for a
// nil header ("$-1", "*-1"); -1 (printed "[ParseInt] b[] < 4") for a text
// shorter than two bytes. Throws boost::bad_lexical_cast when the rest is not
// a decimal integer.
int64_t ParseInt(const std::string& text);

bool IsNullReply(const std::string& text);
bool IsBulkHeader(const std::string& text);
bool IsArrayHeader(const std::string& text);
std::string PairValue(const std::string& header, const std::string& value);
WordList PairValues(const WordList& lines);

// How much of text one whole reply takes: > 0 the byte count, 0 not complete
// yet, -1 not a valid reply (an unknown header, a bad or too large count or
// length).
int64_t FramedReplyLength(const std::string& text);

// Whether the objects and arrays of a JSON text nest at most maxDepth deep
// (brackets inside strings do not count). Checked before a recursive parser
// reads a peer's JSON.
bool JsonNestingWithin(const std::string& text, size_t maxDepth);

// Deepest nesting of objects and arrays read from a JSON text or file.
constexpr size_t kMaxJsonDepth = 64;

// Reads a JSON text (a file) into tree as boost::property_tree::read_json does,
// throwing its json_parser_error on bad JSON (and on a file that cannot be
// read), and also on a text nested deeper than kMaxJsonDepth: the reader
// recurses per level, so a deep text would exhaust the stack. The file's
// errors name its path.
void ReadJsonText(const std::string& text, boost::property_tree::ptree& tree);
void ReadJsonFile(const std::string& path, boost::property_tree::ptree& tree);

// The calling process's id, asked of the system once per process (a child
// made by fork asks again).
pid_t OwnPid();
// The calling process's id in decimal.
std::string GetPidStr();
// name + "||" + version
std::string KeyToString(const ModuleKey& key);
// name + "||" + version + "||" + pid
std::string KeyPidString(const ModuleKey& key);
// Name before the first "||", version after it; both empty without "||".
ModuleKey StringToKey(const std::string& text);
// Appends "pullreq" and KeyPidString(key).
void BuildPullReq(const ModuleKey& key, WordList& words);
// Appends "responsereq", the worker key, serial number, status, body (moved), header.
void BuildResponseReq(ResponsePojo response, WordList& words);

}  // namespace modhost
