// Shared pieces of the data service: its logger, the error values its resolvers return,
// ErrPrint, unique transaction ids, telling a mutation request from a query, and the text of
// the reply to an executed request.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "fenn/common/Errors.h"
#include "graphql/Ast.h"
#include "graphql/Execution.h"
#include "ormel/result/Result.h"
#include "ormel/ulog/Logger.h"

namespace fenn::common {

// The data service's logger ("quillon/fenn"); discards everything until InitLog ran.
ormel::ulog::LoggerWrapper& Logger();

// Sets up logging from "$APP_ROOT/etc/log.json" (or "log.json" when APP_ROOT is empty or the
// file is missing), printing the path it chose. The argument is not used.
void InitLog(std::string_view logDir = {});

// Prints "<error text> file:<caller's file> line:<caller's line>" on standard output; nothing
// for no error.
void ErrPrint(const ormel::Error* err, std::source_location at = std::source_location::current());
inline void ErrPrint(const ormel::Error& err, std::source_location at = std::source_location::current()) {
  ErrPrint(&err, at);
}

// A transaction id that this process never hands out twice (the time in nanoseconds, raised
// past the last id when the clock stands still or steps back).
std::string NewTransID();

// Whether the operation that a request runs is a mutation, judged from the parsed document
// (comments, blanks and several operations included): the operation named `operationName`, or
// the only one. A document that does not parse, or names no such operation, is no mutation.
bool IsMutationRequest(std::string_view query, std::string_view operationName = {});
// The same for a document parsed already.
bool IsMutationDocument(const graphql::ast::Document& doc, std::string_view operationName = {});

// The JSON text the data service answers an executed request with (compact): "data" always
// written, null when the request failed before it ran (a document that does not parse or
// validate; the reply without member names tells data and errors by position), and the members
// of the objects inside it in ascending byte order of their names, whatever the order of the
// selection. The result is given up: what it alone holds is freed as it is written.
std::string ReplyJsonText(graphql::ExecutionResult&& result);
// The execution option of a request answered with ReplyJsonText and read by nothing else: each
// list of objects is written in the reply's form as soon as it is complete (graphql::ListOutput),
// its objects freed while warm.
inline constexpr graphql::ListOutput kReplyListOutput = graphql::ListOutput::SortedJsonText;

}  // namespace fenn::common
