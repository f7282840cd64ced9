// The one translation unit that compiles Asio. Everything else includes its
// headers only (BOOST_ASIO_SEPARATE_COMPILATION is set for the whole core).
#if !defined(BOOST_ASIO_SEPARATE_COMPILATION)
#error "Asio must be built in separate-compilation mode"
#endif

#include <boost/asio/impl/src.hpp>
