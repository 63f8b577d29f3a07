all1 <- scan("growth.uve")
ui1 <- all1[1:100]
plot(ui1)
hist(ui1)
vi2 <- all1[101:200]
plot(vi2)
hist(vi2)
ye <- matrix(all1[-c(1:200)], ncol=2, byrow=T)
plot(ye)
hist(ye[,2])
