/*
 * Tarvelo Adapter: the C interface that host applications compile against.
 *
 * Every export except deallocate_vorn_buffer takes one MessagePack document
 * (pointer and 64-bit length) and returns an FfiResult by value. The library
 * never writes to the argument buffer and keeps no pointer into it after the
 * call returns. A null message pointer is read as no bytes only with a length
 * of 0; with any other length the export fails with a decode error.
 *
 * Ownership:
 *  - FfiResult.data belongs to the host once the export returns. Give it back
 *    with deallocate_vorn_buffer(result.data, result.len), exactly once.
 *  - When is_error is 1, data holds a MessagePack string with the error text.
 *  - The handle (the result of d_tarvelo_connect, a MessagePack unsigned
 *    integer) is valid until d_tarvelo_disconnect on it returns. It is the
 *    first field of every later argument.
 *  - EventCallback runs on the library's "Adapter client thread" only, one
 *    call at a time, and may run before d_tarvelo_connect has returned. The
 *    record it receives is a new buffer that the library never touches
 *    again: it belongs to the host, which may keep it and gives it back with
 *    deallocate_vorn_buffer(record, length) (or never frees it). Never call
 *    d_tarvelo_disconnect from inside a callback.
 *  - Never dispatch from inside a callback to a provider that the same
 *    connection serves: its answer can only come from a callback on this
 *    very thread, so the dispatch would wait until the connection ends.
 *  - For "ChannelMessage" and "ChannelProviderMessage" events the pointer the
 *    callback returns is a reply block: an unsigned 64-bit little-endian
 *    length (need not be aligned), followed by that many bytes holding one
 *    MessagePack ChannelMessageResponse [payload_json, is_null, is_error].
 *    The block must stay readable until ReleaseCallback receives it.
 *    A null pointer sends no reply and is not passed to ReleaseCallback.
 *  - For every other event the returned pointer (null included) is handed to
 *    ReleaseCallback at once.
 */
#ifndef TARVELO_ADAPTER_H
#define TARVELO_ADAPTER_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#  if defined(TARVELO_ADAPTER_BUILD)
#    define TARVELO_API __declspec(dllexport)
#  else
#    define TARVELO_API __declspec(dllimport)
#  endif
#else
#  if defined(TARVELO_ADAPTER_BUILD)
#    define TARVELO_API __attribute__((visibility("default")))
#  else
#    define TARVELO_API
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The 16-byte result of every export but deallocate_vorn_buffer. */
typedef struct FfiResult {
    uint8_t* data;    /* one MessagePack document, owned by the host after return */
    uint32_t len;     /* byte count of the document */
    uint8_t is_error; /* 1: data is a MessagePack string holding an error text */
    uint8_t reserved; /* always 0 */
} FfiResult;

#ifdef __cplusplus
static_assert(sizeof(FfiResult) == 16, "FfiResult must be 16 bytes");
static_assert(alignof(FfiResult) == 8, "FfiResult must be 8-aligned");
static_assert(offsetof(FfiResult, data) == 0, "FfiResult.data offset");
static_assert(offsetof(FfiResult, len) == 8, "FfiResult.len offset");
static_assert(offsetof(FfiResult, is_error) == 12, "FfiResult.is_error offset");
static_assert(offsetof(FfiResult, reserved) == 13, "FfiResult.reserved offset");
#else
_Static_assert(sizeof(FfiResult) == 16, "FfiResult must be 16 bytes");
_Static_assert(_Alignof(FfiResult) == 8, "FfiResult must be 8-aligned");
_Static_assert(offsetof(FfiResult, data) == 0, "FfiResult.data offset");
_Static_assert(offsetof(FfiResult, len) == 8, "FfiResult.len offset");
_Static_assert(offsetof(FfiResult, is_error) == 12, "FfiResult.is_error offset");
_Static_assert(offsetof(FfiResult, reserved) == 13, "FfiResult.reserved offset");
#endif

/* record: a MessagePack HostEvent array of 7 fields, owned by the host.
 * Returns null or, for channel messages, a reply block (see above). */
typedef const void* (*EventCallback)(const uint8_t* record, uint32_t length, uint64_t runtime_ptr);
/* Receives a pointer that EventCallback returned, once the library is done with it. */
typedef void (*ReleaseCallback)(const void* pointer);

/* RuntimeConnectMessage [runtime_options, version, runtime_ptr] -> handle (unsigned). */
TARVELO_API FfiResult d_tarvelo_connect(const uint8_t* message, uint64_t length,
                                        EventCallback event_callback,
                                        ReleaseCallback release_callback);
/* HandleMessage [handle] -> true. The handle is invalid afterwards. */
TARVELO_API FfiResult d_tarvelo_disconnect(const uint8_t* message, uint64_t length);

/* CreateChannelProviderMessage [handle, provider_name] -> str channel id. */
TARVELO_API FfiResult d_tarvelo_channels_create_provider(const uint8_t* message, uint64_t length);
/* ConnectToProviderMessage [handle, provider_name, wait] -> str channel id. */
TARVELO_API FfiResult d_tarvelo_channels_connect_to_provider(const uint8_t* message, uint64_t length);
/* DisconnectFromProviderMessage [handle, client_id] -> nil. */
TARVELO_API FfiResult d_tarvelo_channels_disconnect_from_provider(const uint8_t* message, uint64_t length);
/* ChannelDispatchMessage [handle, client_id, payload_json, topic, is_null] -> str JSON text. */
TARVELO_API FfiResult d_tarvelo_channels_client_dispatch(const uint8_t* message, uint64_t length);
/* ChannelDispatchToEndpointMessage [handle, destination, source, payload_json, topic, is_null]
 * -> str JSON text. destination is an EndpointId [uuid, name, channel_name, channel_id, endpoint_id]. */
TARVELO_API FfiResult d_tarvelo_channels_client_dispatch_to_endpoint(const uint8_t* message, uint64_t length);

/* HandleMessage [handle] -> str version. */
TARVELO_API FfiResult d_tarvelo_desktop_get_version(const uint8_t* message, uint64_t length);
/* DesktopLaunchManifestMessage [handle, manifest_url, kzl_options or nil] -> the reply as a value. */
TARVELO_API FfiResult d_tarvelo_desktop_launch_manifest(const uint8_t* message, uint64_t length);

/* Frees the data of an FfiResult. A length of 0 frees nothing. */
TARVELO_API void deallocate_vorn_buffer(uint8_t* pointer, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif /* TARVELO_ADAPTER_H */
