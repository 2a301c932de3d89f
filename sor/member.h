// The struct a pointer to member belongs to, so that a table row can name a
// field by its member alone (&GeneralParams::cableId) and the function that
// reads or writes it still knows the struct. Shared by the reader's and the
// JSON writer's field tables.
#ifndef VELLINK_SOR_MEMBER_H
#define VELLINK_SOR_MEMBER_H

namespace sor {

template <typename Member> struct MemberOf;
template <typename Record, typename T> struct MemberOf<T Record::*> { using Struct = Record; };
template <auto M> using StructOf = typename MemberOf<decltype(M)>::Struct;

} // namespace sor

#endif
