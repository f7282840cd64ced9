// The one translation unit that compiles Asio and Beast. Everything else
// includes their headers only (BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION are set for the whole core).
#if !defined(BOOST_ASIO_SEPARATE_COMPILATION) || !defined(BOOST_BEAST_SEPARATE_COMPILATION)
#error "Asio and Beast must be built in separate-compilation mode"
#endif

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
