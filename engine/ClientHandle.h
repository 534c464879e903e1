#pragma once

// Handles of the databases' client libraries that free themselves: a std::unique_ptr whose
// deleter is the library's own free function, as in
//     using PgResult = std::unique_ptr<PGresult, FreeWith<PQclear>>;
// A handle is wrapped the moment the library hands it over, so that no return or exception
// between there and its last use can leak it or free it early.

namespace engine {

template <auto freeHandle> struct FreeWith
{
    template <class Handle> void operator()(Handle *handle) const { freeHandle(handle); }
};

}  // namespace engine
