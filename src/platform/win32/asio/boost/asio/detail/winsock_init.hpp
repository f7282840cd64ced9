// Stands in for Asio's header of the same name in the Windows build: this
// folder comes before Boost on the include path.
//
// Asio's version starts Winsock from a static object in every file that
// includes it, so loading the DLL would call WSAStartup under the loader
// lock, where it must not run (it loads helper DLLs and can deadlock). Here
// nothing runs at load: the member that every io_context holds starts
// Winsock when the io_context is made (one per connection's executor) and
// cleans it up when it goes; Winsock counts these calls itself. Asio's
// implementation file of the same name is replaced with an empty one, so a
// file that saw Asio's own header fails to link.
#ifndef BOOST_ASIO_DETAIL_WINSOCK_INIT_HPP
#define BOOST_ASIO_DETAIL_WINSOCK_INIT_HPP

#include <boost/asio/detail/config.hpp>

#if defined(BOOST_ASIO_WINDOWS) || defined(__CYGWIN__)

#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/error.hpp>

namespace boost {
namespace asio {
namespace detail {

template <int Major = 2, int Minor = 0>
class winsock_init {
public:
    winsock_init(bool allow_throw = true) { start(allow_throw); }
    winsock_init(const winsock_init&) { start(true); }
    winsock_init& operator=(const winsock_init&) = delete;
    ~winsock_init() {
        if (result_ == 0) ::WSACleanup();
    }

private:
    void start(bool allow_throw) {
        WSADATA data;
        result_ = ::WSAStartup(MAKEWORD(Major, Minor), &data);
        if (result_ != 0 && allow_throw)
            boost::asio::detail::throw_error(
                boost::system::error_code(result_, boost::asio::error::get_system_category()), "winsock");
    }

    int result_ = -1;
};

}  // namespace detail
}  // namespace asio
}  // namespace boost

#endif  // defined(BOOST_ASIO_WINDOWS) || defined(__CYGWIN__)

#endif  // BOOST_ASIO_DETAIL_WINSOCK_INIT_HPP
