// Asio's compiled parts (the scheduler, the reactor, the socket operations,
// the error categories), built once here for every program. Without this,
// each translation unit that includes Asio compiles them again as inline
// code. Every unit is compiled with BOOST_ASIO_SEPARATE_COMPILATION
// (CMakeLists.txt).
#include <boost/asio/impl/src.hpp>
