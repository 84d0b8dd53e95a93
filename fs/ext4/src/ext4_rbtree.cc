/*
 * Keeps a red-black tree whose nodes are embedded in the caller's own structures, so nothing is
 * allocated or freed here. The caller finds the insertion point itself; ext4_rb_insert_at links
 * the node and restores balance, and ext4_rb_erase unlinks and rebalances. After both, the root is
 * black, no red node has a red child, and every path down passes the same number of black nodes.
 * ext4_rb_first and ext4_rb_next walk the nodes in order through the parent links.
 */
#include "ext4/ext4_rbtree.h"

namespace {

// x must have a right child, which takes its place. The in-order sequence stays the same.
void rotate_left(ext4_rb_tree* t, ext4_rb_node* x) {
  ext4_rb_node* y = x->right;
  x->right = y->left;
  if (y->left) y->left->parent = x;
  y->parent = x->parent;
  if (!x->parent)
    t->root = y;
  else if (x == x->parent->left)
    x->parent->left = y;
  else
    x->parent->right = y;
  y->left = x;
  x->parent = y;
}

void rotate_right(ext4_rb_tree* t, ext4_rb_node* x) {
  ext4_rb_node* y = x->left;
  x->left = y->right;
  if (y->right) y->right->parent = x;
  y->parent = x->parent;
  if (!x->parent)
    t->root = y;
  else if (x == x->parent->right)
    x->parent->right = y;
  else
    x->parent->left = y;
  y->right = x;
  x->parent = y;
}

// Hangs v, which may be null, where u was. The child links of both nodes are left for the caller
// to mend.
void transplant(ext4_rb_tree* t, ext4_rb_node* u, ext4_rb_node* v) {
  if (!u->parent)
    t->root = v;
  else if (u == u->parent->left)
    u->parent->left = v;
  else
    u->parent->right = v;
  if (v) v->parent = u->parent;
}

// A missing child counts as black.
bool is_red(const ext4_rb_node* n) { return n && n->red; }

ext4_rb_node* minimum(ext4_rb_node* n) {
  while (n->left) n = n->left;
  return n;
}

}  // namespace

// The chosen side of parent must be empty, and parent may be null only for an empty tree. The new
// node is red, which keeps the black counts equal but may put red under red.
void ext4_rb_insert_at(ext4_rb_tree* t, ext4_rb_node* parent, bool left, ext4_rb_node* z) {
  z->parent = parent;
  z->left = z->right = nullptr;
  z->red = true;
  if (!parent)
    t->root = z;
  else if (left)
    parent->left = z;
  else
    parent->right = z;

  ext4_rb_node* p;
  while ((p = z->parent) && p->red) {
    ext4_rb_node* g = p->parent;  // a red node is never the root
    if (p == g->left) {
      ext4_rb_node* u = g->right;
      // With a red uncle, recolouring is enough, but it may move the conflict two levels up to g.
      if (is_red(u)) {
        p->red = u->red = false;
        g->red = true;
        z = g;
        continue;
      }
      // An inner grandchild is first rotated to the outside, so that the single rotation at g
      // settles it.
      if (z == p->right) {
        z = p;
        rotate_left(t, z);
        p = z->parent;
      }
      p->red = false;
      g->red = true;
      rotate_right(t, g);
    } else {
      ext4_rb_node* u = g->left;
      if (is_red(u)) {
        p->red = u->red = false;
        g->red = true;
        z = g;
        continue;
      }
      if (z == p->left) {
        z = p;
        rotate_right(t, z);
        p = z->parent;
      }
      p->red = false;
      g->red = true;
      rotate_left(t, g);
    }
  }
  // Recolouring may have left the root red; blackening it adds one to every path alike.
  t->root->red = false;
}

void ext4_rb_erase(ext4_rb_tree* t, ext4_rb_node* z) {
  ext4_rb_node* y = z;
  bool y_was_red = y->red;
  ext4_rb_node* x;
  ext4_rb_node* xp;
  if (!z->left) {
    x = z->right;
    xp = z->parent;
    transplant(t, z, z->right);
  } else if (!z->right) {
    x = z->left;
    xp = z->parent;
    transplant(t, z, z->left);
  } else {
    // With two children, the in-order successor y takes the place of z. The tree then loses a node
    // at y's old position, so y's old colour decides whether to rebalance.
    y = minimum(z->right);
    y_was_red = y->red;
    x = y->right;
    if (y->parent == z) {
      // xp is tracked apart from x because x may be null and then has no parent link.
      xp = y;
    } else {
      xp = y->parent;
      transplant(t, y, y->right);
      y->right = z->right;
      y->right->parent = y;
    }
    transplant(t, z, y);
    y->left = z->left;
    y->left->parent = y;
    // Taking over z's colour leaves the balance at this spot unchanged.
    y->red = z->red;
  }
  // A caller erasing while it walks must fetch ext4_rb_next before this call, as the links are
  // gone afterwards.
  z->parent = z->left = z->right = nullptr;
  if (y_was_red) return;

  // x carries an extra black; xp is its parent (x may be null).
  while (x != t->root && !is_red(x)) {
    if (x == xp->left) {
      ext4_rb_node* w = xp->right;
      // A red sibling is rotated up, which gives x a black sibling for the cases below.
      if (is_red(w)) {
        w->red = false;
        xp->red = true;
        rotate_left(t, xp);
        w = xp->right;
      }
      // Reddening w evens out both sides and passes the shortage up. If xp is red, the loop ends
      // and the last line blackens it.
      if (!is_red(w->left) && !is_red(w->right)) {
        w->red = true;
        x = xp;
        xp = x->parent;
      } else {
        // Only the near child is red, so it is rotated into the far position that the final
        // rotation needs.
        if (!is_red(w->right)) {
          w->left->red = false;
          w->red = true;
          rotate_right(t, w);
          w = xp->right;
        }
        w->red = xp->red;
        xp->red = false;
        w->right->red = false;
        rotate_left(t, xp);
        // The shortage is settled; pointing x at the root ends the loop.
        x = t->root;
      }
    } else {
      ext4_rb_node* w = xp->left;
      if (is_red(w)) {
        w->red = false;
        xp->red = true;
        rotate_right(t, xp);
        w = xp->left;
      }
      if (!is_red(w->left) && !is_red(w->right)) {
        w->red = true;
        x = xp;
        xp = x->parent;
      } else {
        if (!is_red(w->left)) {
          w->right->red = false;
          w->red = true;
          rotate_left(t, w);
          w = xp->left;
        }
        w->red = xp->red;
        xp->red = false;
        w->left->red = false;
        rotate_right(t, xp);
        x = t->root;
      }
    }
  }
  if (x) x->red = false;
}

ext4_rb_node* ext4_rb_first(const ext4_rb_tree* t) { return t->root ? minimum(t->root) : nullptr; }

// Without a right subtree, the successor is the first ancestor reached from its left side. After
// the last node the result is null.
ext4_rb_node* ext4_rb_next(ext4_rb_node* n) {
  if (n->right) return minimum(n->right);
  ext4_rb_node* p = n->parent;
  while (p && n == p->right) {
    n = p;
    p = p->parent;
  }
  return p;
}
