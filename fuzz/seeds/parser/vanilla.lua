EmberhollowDB = {
  [1] = 10, [2] = 20, [5] = 50, x = nil, [true] = 1, [{}] = 2,
  s = [==[long ]] string]==], c = --[[ note ]] 0x1F,
  e = "\065\300\q\
", n = -.5e-3,
}
