/* SPDX-License-Identifier: Apache-2.0 */
/**
 * @file kelservice.h
 * @brief Operations on kel_list_t, the circular doubly linked list link.
 *
 * Each operation stores its fields in the order given. Removing a node that
 * points to itself changes nothing, so unlinking a link that is in no list is
 * harmless.
 */
#ifndef KEL_KELSERVICE_H
#define KEL_KELSERVICE_H

#include "keldef.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * @addtogroup kel_list
 *
 * The operations are inline and keep no state; none takes a lock, so a list
 * shared between threads needs the caller's.
 * @{
 */

/** @brief The record of type @p type that holds @p node as its @p member. */
#define kel_container_of(node, type, member) \
    ((type *)((char *)(node) - offsetof(type, member)))
/** @brief Same as kel_container_of(). */
#define kel_list_entry(node, type, member) kel_container_of(node, type, member)

/** @brief Makes @p l an empty list (or a link in no list): `prev`, then `next`, point to @p l. */
static inline void kel_list_init(kel_list_t *l)
{
    l->prev = l;
    l->next = l;
}

/**
 * @brief Links @p n right after @p l.
 *
 * Stores in this order: the `prev` of @p l's old successor, `n->next`,
 * `l->next`, `n->prev`. @p n must not be in a list.
 */
static inline void kel_list_insert_after(kel_list_t *l, kel_list_t *n)
{
    l->next->prev = n;
    n->next = l->next;
    l->next = n;
    n->prev = l;
}

/** @brief Links @p n right before @p l (at the tail when @p l is the head). @p n must not be in a list. */
static inline void kel_list_insert_before(kel_list_t *l, kel_list_t *n)
{
    l->prev->next = n;
    n->prev = l->prev;
    l->prev = n;
    n->next = l;
}

/** @brief Unlinks @p n and leaves it pointing to itself; harmless on a node in no list. */
static inline void kel_list_remove(kel_list_t *n)
{
    n->next->prev = n->prev;
    n->prev->next = n->next;
    n->prev = n;
    n->next = n;
}

/** @brief Non-zero when the list headed by @p l is empty. */
static inline int kel_list_isempty(const kel_list_t *l)
{
    return l->next == l;
}

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* KEL_KELSERVICE_H */
