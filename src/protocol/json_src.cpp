// Boost.JSON's compiled parts, header-only style, in a translation unit of their own.
#include <boost/json/src.hpp>
