// Beast's compiled parts (the HTTP parser's and fields' non-template code,
// the error categories), built once here for every program, as Asio's are
// in asio_impl.cpp. Every unit is compiled with
// BOOST_BEAST_SEPARATE_COMPILATION (CMakeLists.txt).
#include <boost/beast/src.hpp>
