// The TLS side of a server: its context from the certificate and key files.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "base/result.h"
#include "httpserver/server.h"

namespace httpserver {

// TLS 1.2 and 1.3 only, forward-secret key exchanges with authenticated
// encryption, ALPN "http/1.1". Fails when a file cannot be read, the key
// does not match the certificate, or no cipher suite is usable.
base::Result<std::shared_ptr<boost::asio::ssl::context>> NewServerTLSContext(const TLSFiles& files);

}  // namespace httpserver
