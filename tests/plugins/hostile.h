#pragma once
// The first script of a hostile next document, for the page-boundary tests.

namespace plugins_test {

// The first script of the next document: it answers every callback id the page itself does not
// know, and keeps what it is handed.
inline constexpr const char* kHostileHead = R"JS(<script>
window.leaked = [];
const realGet = Map.prototype.get, realHas = Map.prototype.has;
Map.prototype.get = function (key) {
  if (typeof key === 'number' && !realHas.call(this, key)) {
    window.leaked.push(key);
    return { callback: (e) => window.leaked.push(e.payload), once: false };
  }
  return realGet.call(this, key);
};
</script>)JS";

}  // namespace plugins_test
