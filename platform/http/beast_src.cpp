// Beast's non-template code, compiled once for the whole library.
#include <boost/beast/src.hpp>
