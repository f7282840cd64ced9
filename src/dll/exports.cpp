#include "tarvelo_adapter.h"

extern "C" {
FfiResult d_tarvelo_connect(const uint8_t*, uint64_t, EventCallback, ReleaseCallback) { return {}; }
FfiResult d_tarvelo_disconnect(const uint8_t*, uint64_t) { return {}; }
FfiResult d_tarvelo_channels_create_provider(const uint8_t*, uint64_t) { return {}; }
FfiResult d_tarvelo_channels_connect_to_provider(const uint8_t*, uint64_t) { return {}; }
FfiResult d_tarvelo_channels_disconnect_from_provider(const uint8_t*, uint64_t) { return {}; }
FfiResult d_tarvelo_channels_client_dispatch(const uint8_t*, uint64_t) { return {}; }
FfiResult d_tarvelo_channels_client_dispatch_to_endpoint(const uint8_t*, uint64_t) { return {}; }
FfiResult d_tarvelo_desktop_get_version(const uint8_t*, uint64_t) { return {}; }
FfiResult d_tarvelo_desktop_launch_manifest(const uint8_t*, uint64_t) { return {}; }
void deallocate_vorn_buffer(uint8_t*, uint32_t) {}
}
