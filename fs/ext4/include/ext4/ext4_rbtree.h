// An intrusive red-black tree: the ordered indexes of the block cache. Nodes are
// embedded in their records; the caller walks the tree for lookups and gives the
// insertion point.
#pragma once

#include <cstddef>

struct ext4_rb_node {
  ext4_rb_node* parent;
  ext4_rb_node* left;
  ext4_rb_node* right;
  bool red;
};

struct ext4_rb_tree {
  ext4_rb_node* root;
};

// Links `node` as the `left` (true) or right child of `parent` (null for the root) and
// rebalances.
void ext4_rb_insert_at(ext4_rb_tree* t, ext4_rb_node* parent, bool left, ext4_rb_node* node);
void ext4_rb_erase(ext4_rb_tree* t, ext4_rb_node* node);
ext4_rb_node* ext4_rb_first(const ext4_rb_tree* t);
ext4_rb_node* ext4_rb_next(ext4_rb_node* node);
