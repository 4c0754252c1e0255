from _tolva.adjacency import *
