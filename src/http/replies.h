#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string_view>

#include "http/byte_sink.h"
#include "http/client_stream.h"
#include "http/connection_table.h"
#include "http/refusal_closer.h"

namespace http {

// The few replies the server writes itself, outside any handler, each followed by the close.

// Answers with a plain-text reply whose body is the status line's reason, e.g. "408 Request
// Timeout".
void sendPlain(ByteSink& sink, std::string_view statusLine);

// After a reply that leaves request bytes unread: reads and drops what the client still sends,
// for a moment, so that closing does not reset the connection before the client read the reply.
// The stream ends its sending side first; what follows is read from the socket beneath it.
void lingerClose(ClientStream& stream, boost::asio::ip::tcp::socket& socket, ConnectionTable::Entry& entry);

// Hands a connection past a cap to closer, which answers it with 503 and the JSON body (a line
// feed follows it) and closes it: the accepting thread never waits on the client.
void refuseConnection(boost::asio::ip::tcp::socket& socket, std::string_view body, RefusalCloser& closer);

}  // namespace http
