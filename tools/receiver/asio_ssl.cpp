// Asio's SSL code (the context, the engine, the error category), compiled
// once for the receiver and for the tests' https client, the way
// cmake/asio_impl.cpp compiles the rest of Asio.
#include <boost/asio/ssl/impl/src.hpp>
