from _tolva.modeling import *
