// Decoding helpers shared by the reader's and the records' tests.
#pragma once

#include <string>

#include "codec/msgpack_reader.h"
#include "support/mp_bytes.h"

namespace mpb {

// Decodes a T from an exact-size copy of `bytes`.
template <class T>
tarvelo::Result<T, tarvelo::mp::DecodeError> decode(const Bytes& bytes) {
    ExactBuffer buf(bytes);
    return tarvelo::mp::decode_message<T>(buf.data.get(), buf.size);
}

// "ok" when a T decodes from `bytes`, else the error's display text.
template <class T>
std::string outcome(const Bytes& bytes) {
    auto r = decode<T>(bytes);
    return r ? std::string("ok") : r.error().display();
}

}  // namespace mpb
