#pragma once
// Script pieces that more than one page API needs.

namespace plugins {

// Bytes cross the bridge as base64: toBase64(Uint8Array) -> text, fromBase64(text) -> Uint8Array.
inline constexpr const char* kPageBase64 = R"js(
  function toBase64(bytes) {
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }
  function fromBase64(text) {
    const raw = atob(text);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }
)js";

}  // namespace plugins
