/*
 * Operations on kel_list_t, the circular doubly linked list link. The store
 * order of each operation is part of its contract: the timer list relies on
 * it, and removing a node that points to itself changes nothing.
 */
#ifndef KEL_KELSERVICE_H
#define KEL_KELSERVICE_H

#include "keldef.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The record that holds `node` as its `member`. */
#define kel_container_of(node, type, member) \
    ((type *)((char *)(node) - offsetof(type, member)))
#define kel_list_entry(node, type, member) kel_container_of(node, type, member)

static inline void kel_list_init(kel_list_t *l)
{
    l->prev = l;
    l->next = l;
}

/* Links n right after l. */
static inline void kel_list_insert_after(kel_list_t *l, kel_list_t *n)
{
    l->next->prev = n;
    n->next = l->next;
    l->next = n;
    n->prev = l;
}

/* Links n right before l. */
static inline void kel_list_insert_before(kel_list_t *l, kel_list_t *n)
{
    l->prev->next = n;
    n->prev = l->prev;
    l->prev = n;
    n->next = l;
}

/* Unlinks n and leaves it pointing to itself. */
static inline void kel_list_remove(kel_list_t *n)
{
    n->next->prev = n->prev;
    n->prev->next = n->next;
    n->prev = n;
    n->next = n;
}

static inline int kel_list_isempty(const kel_list_t *l)
{
    return l->next == l;
}

#ifdef __cplusplus
}
#endif

#endif /* KEL_KELSERVICE_H */
