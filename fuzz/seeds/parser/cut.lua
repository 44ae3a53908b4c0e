GrimtallyDB = {
  a = 1,
  b = "cut