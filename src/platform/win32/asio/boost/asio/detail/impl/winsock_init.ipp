// Empty: Asio's implementation of its Winsock start-up object, which
// ../winsock_init.hpp replaces (see there).
#ifndef BOOST_ASIO_DETAIL_IMPL_WINSOCK_INIT_IPP
#define BOOST_ASIO_DETAIL_IMPL_WINSOCK_INIT_IPP
#endif
