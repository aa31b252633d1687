// Asio's compiled SSL parts (the stream's engine, the context, the error
// category), in an object of their own in kestrel_asio: a program that does
// no TLS takes nothing of it, and one that does finds OpenSSL's functions in
// kestrel_lazyssl, which loads the library at first use.
#include <boost/asio/ssl/impl/src.hpp>
