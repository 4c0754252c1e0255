from _tolva.trajectory import *
